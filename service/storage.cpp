/*
 * Picks the database back-end by the URL's prefix: SQLite gets the bare path, PostgreSQL the whole
 * URL.
 */
#include "storage.h"

namespace lumi::service {

std::unique_ptr<Storage> openStorage(const std::string& url) {
    if (url.starts_with("sqlite:")) return openSqlite(url.substr(7));
    if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return openPostgres(url);
    throw std::invalid_argument("--db takes sqlite:PATH or postgresql://...");
}

}  // namespace lumi::service
