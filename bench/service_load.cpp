// Load for the service benchmark: N simulated accounts, each a thread with its own
// kept HTTPS connection, for a number of seconds. Prints one JSON object with the
// requests per second and p50/p99 (ms) of every path.
//
//   lumi_bench_service_load --port N --cert CERT.pem --accounts 200 --seconds 60 --mode MODE
//                           [--rate R] [--arrive S]
//
// MODE "mixed": each account registers (before the clock starts), then signs in and,
//   until the time is up, reads its library, writes it back on the version read, and
//   asks who it is, in the proportions 4 : 1 : 4, signing in again every 200 rounds.
// MODE "token": each account only asks /api/auth/me (the token check alone); against
//   the bare floor server the same request is answered with a fixed body.
//
// Without --rate every account sends its next request as soon as the last is answered
// (a closed loop: the server is kept saturated, and a latency is mostly the wait behind
// the other accounts). With --rate R the accounts together send R requests a second:
// each one every accounts/R seconds, on a schedule of its own (a random phase), the
// first one at a random moment of the first S seconds (--arrive, default 10) with its
// sign-in, the schedule going on from the sign-in's end. A latency is then counted
// from the moment the request was due, so a server that falls behind its schedule
// shows it in full.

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
    double rate = 0;     // requests a second of all accounts together; 0: a closed loop
    double arrive = 10;  // seconds over which the paced accounts start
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
        else if (name == "--rate") options.rate = std::stod(value);
        else if (name == "--arrive") options.arrive = std::stod(value);
    }
    ssl::context tls{ssl::context::tls_client};
    tls.load_verify_file(options.cert);
    tls.set_verify_mode(ssl::verify_peer);

    Samples samples;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    Clock::time_point started;  // set before `go`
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
            // The paced schedule: when this account's next request is due.
            const bool paced = options.rate > 0;
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(paced ? options.accounts / options.rate : 0));
            auto due = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                paced ? std::uniform_real_distribution<double>(0, std::max(options.arrive, 1e-3))(random) : 0));
            auto timed = [&](const std::string& path, http::verb verb, const std::string& target,
                             const std::string& bearer, const std::string& body = {}) {
                if (paced) std::this_thread::sleep_until(due);
                auto [status, reply, ms] = connection->call(verb, target, bearer, body);
                if (paced) {
                    ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
                    due += interval;
                }
                if (!stop) samples.add(path, ms, status == 200);
                return std::pair<int, std::string>{status, std::move(reply)};
            };
            std::string doc = library(random);
            long round = 0;
            int64_t version = 0;
            while (!stop) {
                if (options.mode == "token") {
                    timed("GET /api/auth/me", http::verb::get, "/api/auth/me", token);
                    continue;
                }
                if (round % 200 == 0) {
                    auto [status, body] = timed("POST /api/auth/login", http::verb::post, "/api/auth/login", "", credentials);
                    if (status == 200) token = json::parse(body).value("token", "");
                    // A sign-in takes as long as the key hash makes it (its own row); the
                    // account's schedule goes on from its end, so the reads after it are
                    // not counted late for the time it took.
                    if (paced) due = std::max(due, Clock::now());
                }
                ++round;
                for (int i = 0; i < 4 && !stop; ++i) {
                    auto [status, body] = timed("GET /api/library", http::verb::get, "/api/library", token);
                    if (status == 200) version = json::parse(body).value("version", int64_t(0));
                    timed("GET /api/auth/me", http::verb::get, "/api/auth/me", token);
                }
                auto [status, body] = timed("PUT /api/library", http::verb::put, "/api/library", token,
                                            R"({"version":)" + std::to_string(version) + R"(,"library":)" + doc + "}");
                if (status == 200) version = json::parse(body).value("version", int64_t(0));
            }
        });
    }
    while (ready < options.accounts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started = Clock::now();
    go = true;
    std::cerr << "running" << std::endl;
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
