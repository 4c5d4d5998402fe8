// The floor for the service benchmark: a bare Boost.Beast HTTPS server that answers
// every request with one fixed JSON body, on the same threads the service uses for
// its connections. Prints "PORT <n>"; ends on SIGTERM.
//
//   lumi_bench_service_bare CERT.pem KEY.pem

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <iostream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// One coroutine accepts connections and spawns a detached coroutine for each, which does the TLS
// handshake and then reads requests and writes replies until an error or a request without
// keep-alive. All of them run on one io_context shared by main and its pool threads. Socket
// operations return their error in a tuple instead of throwing, so each await is followed by a
// check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, ssl::context& tls) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake) co_return;
    // Outlives each request because a read may pull in bytes of the next one, which the following
    // pass must still find.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [error, bytes] = co_await http::async_read(stream, buffer, request, use_tuple);
        if (error) break;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json; charset=utf-8");
        response.keep_alive(request.keep_alive());
        response.body() = R"({"user":{"name":"Иван","login":"ivan@example.com"}})";
        // Must follow the body: it sets Content-Length from the size in bytes, here 55 for 51
        // characters, as each Cyrillic letter takes two in UTF-8.
        response.prepare_payload();
        auto [written, sent] = co_await http::async_write(stream, response, use_tuple);
        if (written || !request.keep_alive()) break;
    }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, ssl::context& tls) {
    for (;;) {
        // A strand per connection keeps its handlers from running at once on different pool
        // threads.
        auto strand = asio::make_strand(acceptor.get_executor());
        auto [error, socket] = co_await acceptor.async_accept(strand, use_tuple);
        // Tested before the error, since a closed acceptor fails every accept and the loop would
        // otherwise spin.
        if (!acceptor.is_open()) co_return;
        if (error) continue;
        // Fetched first, as argument evaluation order is unspecified and the socket could already
        // be moved from.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket), tls), asio::detached);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: lumi_bench_service_bare CERT.pem KEY.pem\n";
        return 2;
    }
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tls.use_certificate_chain_file(argv[1]);
    tls.use_private_key_file(argv[2], ssl::context::pem);
    // Port 0 lets the system choose a free port, which is then read back and printed.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](auto, int) {
        acceptor.close();
        // Makes every run() return without waiting for open connections, so the joins below can
        // finish.
        io.stop();
    });
    asio::co_spawn(io, accept(acceptor, tls), asio::detached);
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    // Starts at 1 because main is a worker too: 8 threads means 7 here. A reported concurrency of
    // 0 still gives two.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
}
