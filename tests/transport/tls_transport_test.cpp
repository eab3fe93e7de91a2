// The TLS transport against a real TLS client on 127.0.0.1: a peer that keeps the socket full
// does not keep the event loop to itself.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/security.h"
#include "server/transport/transport.h"
#include "support/temp_dir.h"

namespace veralume {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The transport's bound on what its reader takes without letting the loop run (see
// tls_transport.cpp): 64 KiB or 64 reads, whichever comes first.
constexpr std::size_t BOUND_BYTES = 64 * 1024;
constexpr std::size_t BOUND_READS = 64;

// A blocking TLS client that sends as fast as the server takes, until the server closes.
class FloodingClient {
 public:
  explicit FloodingClient(unsigned short port) : _thread([this, port] { run(port); }) {}
  ~FloodingClient() { _thread.join(); }
  std::uint64_t sent() const { return _sent; }

 private:
  void run(unsigned short port) {
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), port});
      security::SslContextPtr ctx = security::client_tls_context();
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, static_cast<int>(socket.native_handle()));
      if (SSL_connect(ssl) == 1) {
        std::vector<unsigned char> chunk(16 * 1024, 0x5a);
        std::size_t put = 0;
        while (_sent < (64u << 20) && SSL_write_ex(ssl, chunk.data(), chunk.size(), &put) == 1) _sent += put;
      }
      SSL_free(ssl);
    } catch (const std::exception&) {
    }
  }

  std::atomic<std::uint64_t> _sent{0};
  std::thread _thread;
};

class TlsTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _dir = new testing::TempDir();
    _paths = security::ensure_server_certificate(_dir->path());
  }
  static void TearDownTestSuite() {
    delete _dir;
    _dir = nullptr;
  }

  static testing::TempDir* _dir;
  static security::CertificatePaths _paths;
};

testing::TempDir* TlsTransport::_dir = nullptr;
security::CertificatePaths TlsTransport::_paths;

TEST_F(TlsTransport, AReaderOfAFullSocketLetsTheLoopRunWithinTheBound) {
  std::signal(SIGPIPE, SIG_IGN);  // the client writes on after the server closes
  const security::SslContextPtr ctx = security::server_tls_context(_paths.cert, _paths.key);
  for (const std::size_t read_size : {std::size_t{16 * 1024}, std::size_t{100}}) {
    SCOPED_TRACE("reads of " + std::to_string(read_size) + " bytes");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    FloodingClient client(acceptor.local_endpoint().port());

    struct Seen {
      std::uint64_t bytes = 0;
      std::size_t reads = 0;
    };
    std::optional<Seen> at_post;  // what the reader had taken when the posted work ran
    Seen total;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
          std::unique_ptr<Transport> tls = tcp_transport(std::move(socket))->start_tls(ctx.get());
          co_await tls->handshake();
          // Let the client fill the socket (and OpenSSL's read-ahead) before reading.
          asio::steady_timer settle(io, 300ms);
          co_await settle.async_wait(asio::use_awaitable);
          asio::post(io, [&] { at_post = total; });
          std::vector<std::uint8_t> buffer(read_size);
          while (total.bytes < 8 * BOUND_BYTES) {
            total.bytes += co_await tls->read_some(buffer.data(), buffer.size());
            ++total.reads;
          }
          tls->close();
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run_for(20s);
    acceptor.close();
    io.run_for(1s);
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(at_post.has_value());
    EXPECT_GE(total.bytes, 8 * BOUND_BYTES);
    EXPECT_LE(at_post->bytes, BOUND_BYTES + read_size);
    EXPECT_LE(at_post->reads, BOUND_READS + 1);
    std::printf("posted work ran after %llu bytes in %zu reads (client sent %llu)\n",
                static_cast<unsigned long long>(at_post->bytes), at_post->reads,
                static_cast<unsigned long long>(client.sent()));
  }
}

}  // namespace
}  // namespace veralume
