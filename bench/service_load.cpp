// Load for the service benchmark: N simulated accounts, each a thread with its own
// kept HTTPS connection, for a number of seconds. Prints one JSON object with the
// requests per second and p50/p99 (ms) of every path.
//
//   lumi_bench_service_load --port N --cert CERT.pem --accounts 200 --seconds 60 --mode MODE
//
// MODE "mixed": each account registers (before the clock starts), then signs in and,
//   until the time is up, reads its library, writes it back on the version read, and
//   asks who it is, in the proportions 4 : 1 : 4, signing in again every 200 rounds.
// MODE "token": each account only asks /api/auth/me (the token check alone); against
//   the bare floor server the same request is answered with a fixed body.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Options {
    unsigned short port = 0;
    std::string cert;
    int accounts = 200;
    int seconds = 60;
    std::string mode = "mixed";
    std::string tag = "bench";
};

class Connection {
public:
    Connection(asio::io_context& io, ssl::context& tls, unsigned short port) : io_(io), tls_(tls), port_(port) { open(); }

    // (status, body, milliseconds); a dropped connection is made again once.
    std::tuple<int, std::string, double> call(http::verb verb, const std::string& target, const std::string& token,
                                              const std::string& body = {}) {
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
        }
        request.prepare_payload();
        auto started = Clock::now();
        for (int attempt = 0;; ++attempt) {
            try {
                http::write(*stream_, request);
                http::response_parser<http::string_body> parser;
                parser.body_limit(64 << 20);
                http::read(*stream_, buffer_, parser);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                return {int(parser.get().result_int()), std::move(parser.get().body()), ms};
            } catch (const std::exception&) {
                if (attempt > 0) return {0, {}, 0};
                open();
            }
        }
    }

private:
    void open() {
        buffer_.clear();
        stream_ = std::make_unique<beast::ssl_stream<tcp::socket>>(io_, tls_);
        tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(*stream_), resolver.resolve("127.0.0.1", std::to_string(port_)));
        beast::get_lowest_layer(*stream_).set_option(tcp::no_delay(true));
        stream_->handshake(ssl::stream_base::client);
    }

    asio::io_context& io_;
    ssl::context& tls_;
    unsigned short port_;
    std::unique_ptr<beast::ssl_stream<tcp::socket>> stream_;
    beast::flat_buffer buffer_;
};

struct Samples {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, long> failures;
    void add(const std::string& path, double ms, bool ok) {
        std::lock_guard lock(mutex);
        if (ok)
            times[path].push_back(ms);
        else
            ++failures[path];
    }
};

std::string library(std::mt19937& random) {
    json tracks = json::array();
    for (int i = 0; i < 60; ++i)
        tracks.push_back({{"id", "fs:t" + std::to_string(random() % 100000)},
                          {"title", "Песня " + std::to_string(i)},
                          {"artist", "Исполнитель"},
                          {"album", "Альбом"},
                          {"duration", 215.5}});
    return json{{"format", "lumitone-library"},
                {"version", 1},
                {"playlists", {{{"id", "p1"}, {"name", "Дорога"}, {"tracks", tracks}, {"created", 1}, {"updated", 2}}}},
                {"liked", tracks}}
        .dump();
}

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--port") options.port = static_cast<unsigned short>(std::stoi(value));
        else if (name == "--cert") options.cert = value;
        else if (name == "--accounts") options.accounts = std::stoi(value);
        else if (name == "--seconds") options.seconds = std::stoi(value);
        else if (name == "--mode") options.mode = value;
        else if (name == "--tag") options.tag = value;
    }
    ssl::context tls{ssl::context::tls_client};
    tls.load_verify_file(options.cert);
    tls.set_verify_mode(ssl::verify_peer);

    Samples samples;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < options.accounts; ++n) {
        threads.emplace_back([&, n] {
            asio::io_context io;
            std::mt19937 random{unsigned(n)};
            std::unique_ptr<Connection> connection;
            try {
                connection = std::make_unique<Connection>(io, tls, options.port);
            } catch (const std::exception& e) {
                std::cerr << "connect: " << e.what() << "\n";
                ++ready;
                return;
            }
            std::string login = options.tag + "-" + std::to_string(n);
            char key[65];
            for (int i = 0; i < 64; ++i) key[i] = "0123456789abcdef"[random() % 16];
            key[64] = 0;
            std::string token;
            std::string credentials = json{{"login", login}, {"key", key}, {"device", "bench"}}.dump();
            if (options.mode == "token") {
                auto [status, body, ms] = connection->call(http::verb::post, "/api/auth/register", "", credentials);
                if (status == 200) token = json::parse(body).value("token", "");
            } else {
                connection->call(http::verb::post, "/api/auth/register", "", credentials);
            }
            ++ready;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::string doc = library(random);
            long round = 0;
            int64_t version = 0;
            while (!stop) {
                if (options.mode == "token") {
                    auto [status, body, ms] = connection->call(http::verb::get, "/api/auth/me", token);
                    samples.add("GET /api/auth/me", ms, status == 200);
                    continue;
                }
                if (round % 200 == 0) {
                    auto [status, body, ms] = connection->call(http::verb::post, "/api/auth/login", "", credentials);
                    samples.add("POST /api/auth/login", ms, status == 200);
                    if (status == 200) token = json::parse(body).value("token", "");
                }
                ++round;
                for (int i = 0; i < 4 && !stop; ++i) {
                    auto [status, body, ms] = connection->call(http::verb::get, "/api/library", token);
                    samples.add("GET /api/library", ms, status == 200);
                    if (status == 200) version = json::parse(body).value("version", int64_t(0));
                    auto [meStatus, meBody, meMs] = connection->call(http::verb::get, "/api/auth/me", token);
                    samples.add("GET /api/auth/me", meMs, meStatus == 200);
                }
                auto [status, body, ms] = connection->call(
                    http::verb::put, "/api/library", token, R"({"version":)" + std::to_string(version) + R"(,"library":)" + doc + "}");
                samples.add("PUT /api/library", ms, status == 200);
                if (status == 200) version = json::parse(body).value("version", int64_t(0));
            }
        });
    }
    while (ready < options.accounts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto started = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    stop = true;
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& thread : threads) thread.join();

    json out = json::object();
    for (auto& [path, times] : samples.times) {
        std::sort(times.begin(), times.end());
        auto at = [&](double q) { return times.empty() ? 0.0 : times[std::min(times.size() - 1, size_t(q * times.size()))]; };
        out[path] = {{"count", times.size()},
                     {"per_second", times.size() / elapsed},
                     {"p50_ms", at(0.50)},
                     {"p99_ms", at(0.99)},
                     {"failures", samples.failures[path]}};
    }
    for (auto& [path, count] : samples.failures)
        if (!out.contains(path)) out[path] = {{"count", 0}, {"failures", count}};
    std::cout << out.dump() << std::endl;
}
