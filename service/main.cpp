// lumitone-service: accounts, library sync, devices, sharing and lyrics for the player.
//
//   lumitone-service --listen HOST:PORT --db URL --cert CERT.pem --key KEY.pem [--workers N]
//   lumitone-service --make-cert DIR --host NAME
//
// Prints "PORT <n>" on standard output once connections are accepted; logs to
// standard error; ends on SIGTERM.

#include "api.h"
#include "certificate.h"
#include "http_server.h"
#include "secrets.h"
#include "storage.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

using namespace lumi::service;

namespace {

int usage(const std::string& problem) {
    std::cerr << "lumitone-service: " << problem << "\n"
              << "usage: lumitone-service --listen HOST:PORT --db sqlite:PATH|postgresql://... --cert CERT.pem --key KEY.pem [--workers N]\n"
              << "       lumitone-service --make-cert DIR --host NAME\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) return usage("unexpected argument " + name);
        args[name.substr(2)] = argv[++i];
    }
    auto has = [&](const char* name) { return args.count(name) > 0; };

    if (has("make-cert")) {
        if (!has("host")) return usage("--make-cert needs --host");
        std::string problem = makeCertificate(args["make-cert"], args["host"]);
        if (!problem.empty()) {
            std::cerr << "lumitone-service: " << problem << "\n";
            return 1;
        }
        return 0;
    }
    for (const char* needed : {"listen", "db", "cert", "key"})
        if (!has(needed)) return usage(std::string("--") + needed + " is needed");
    if (!secrets::init()) {
        std::cerr << "lumitone-service: libsodium did not start\n";
        return 1;
    }

    HttpServer::Options options;
    const std::string& listen = args["listen"];
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return usage("--listen HOST:PORT");
    options.host = listen.substr(0, colon);
    if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
        options.host = options.host.substr(1, options.host.size() - 2);
    try {
        int port = std::stoi(listen.substr(colon + 1));
        if (port < 0 || port > 65535) return usage("port out of range");
        options.port = static_cast<unsigned short>(port);
        if (has("workers")) options.workers = std::stoi(args["workers"]);
    } catch (const std::exception&) {
        return usage("--listen HOST:PORT and --workers N take numbers");
    }
    options.cert = args["cert"];
    options.key = args["key"];
    Limits limits;
    options.bodyLimit = largestBody(limits);

    try {
        auto storage = openStorage(args["db"]);
        // Reads are answered on the connections' threads; while one waits for the
        // database server's answer, another can use the core.
        if (storage->remote()) options.threads = 4 * int(std::max(1u, std::thread::hardware_concurrency()));
        Api api(*storage, limits);
        HttpServer server(api, options);
        std::cout << "PORT " << server.port() << std::endl;
        std::cerr << "lumitone-service: listening on " << options.host << ":" << server.port() << "\n";
        server.run();
        std::cerr << "lumitone-service: stopped\n";
    } catch (const std::exception& e) {
        std::cerr << "lumitone-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
