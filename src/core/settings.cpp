/*
 * Holds the settings as one JSON object in memory, backed by a file. The first get() or set()
 * loads it through load() under the lock, and later reads are answered from memory. A change is
 * written out whole from memory, so edits made to the file by hand while the program runs are
 * overwritten.
 */
#include "core/settings.h"

#include "core/damage.h"
#include "core/files.h"
#include "core/paths.h"

namespace lumi {

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings& Settings::shared() {
    static Settings settings(Paths::config() / "settings.json");
    return settings;
}

// Called with mutex_ held. values_ becomes an empty object before the read, so a failed read or
// parse still counts as loaded and is not tried again.
void Settings::load() {
    if (values_) return;
    values_ = json::object();
    if (auto text = Files::read(file_)) {
        json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) values_ = std::move(parsed);
        else if (text->find_first_not_of(" \t\r\n") != std::string::npos) damaged();  // an empty file is no damage
    }
}

void Settings::damaged() {
    // The next change rewrites the file whole: keep what was there for the listener.
    auto copy = Damage::keepAside(file_);
    Damage::notify("Файл настроек " + file_.filename().string() + " был повреждён, поэтому настройки (папки с музыкой, "
                   "размер окна, измеренная громкость треков) начаты заново. " +
                   (copy ? "Прежний файл сохранён как " + *copy + " в " + file_.parent_path().string() + "."
                         : std::string("Сохранить копию прежнего файла не удалось.")));
}

json Settings::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    load();
    auto it = values_->find(key);
    return it == values_->end() ? json() : *it;
}

bool Settings::set(const std::string& key, json value) {
    // Trial run: dump() throws on invalid UTF-8. Doing it before the assignment keeps a bad value
    // out of values_, where it would make the full dump below throw.
    try {
        (void)value.dump();
    } catch (const json::exception&) {
        return false;  // text that is not UTF-8 cannot be stored; nothing changes
    }
    std::lock_guard lock(mutex_);
    load();
    if (value.is_null()) {
        // Nothing to remove, so the file is left alone.
        if (values_->erase(key) == 0) return true;
    } else {
        (*values_)[key] = std::move(value);
    }
    std::string text = values_->dump(2);
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    return Files::writeAtomically(file_, text + "\n");
}

}  // namespace lumi
