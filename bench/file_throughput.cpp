// File-clipboard throughput: one large file each way between the in-repo viewer and
// veralume-server over loopback with TLS, against a plain TLS copy of the same bytes in the same
// run.
//
// A private Xvfb, veralume-server on 127.0.0.1 (clipboard sharing on), the viewer over
// VeNCrypt/TLS listing the file extension:
//   paste   — viewer -> host: BEGIN, 64 KiB DATA messages, END; timed from the first byte
//             written until the host logs the file as received (written, closed, put on the
//             host clipboard);
//   copy    — host -> viewer: xclip puts the file's URL on the X clipboard; timed from the
//             BEGIN the viewer reads until its END (the wait for the host's 0.5 s clipboard poll
//             is shown apart);
//   TLS     — the baseline: a TLS server and client in this process over 127.0.0.1, built from
//             the same server_tls_context/client_tls_context, the client writing the same bytes
//             in 64 KiB writes; timed from the first write until the server has read the last
//             byte.
// The three alternate round by round so that all see the same machine load; each figure is the
// median of the rounds. Read the ratios paste / TLS and copy / TLS. CPU time is shown per GiB:
// each side in all, then by thread for the baseline's two ends and for the host in the pastes
// (its loop, and the other threads, which write the file).
//
//   bench_file_throughput [MIB] [ROUNDS]     (default 100 MiB, 3 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/rfb.h"
#include "common/security.h"
#include "common/transfer.h"
#include "support/process.h"
#include "support/test_viewer.h"

using namespace veralume;
using namespace veralume::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "file-throughput-secret";
constexpr std::size_t kWrite = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_file_throughput: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

Bytes random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  Bytes out(n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen());
  return out;
}

bool file_equals(const fs::path& path, const Bytes& expected) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::size_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    if (at + n > expected.size() || std::memcmp(buf.data(), expected.data() + at, n) != 0) return false;
    at += n;
  }
  return at == expected.size();
}

// CPU seconds (user + system) from a /proc stat file: a process's (all threads) or one task's.
double stat_cpu(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu(int pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each thread of a process so far, by thread id.
std::map<int, double> thread_cpus(int pid) {
  std::map<int, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out[std::atoi(task.path().filename().c_str())] = stat_cpu(task.path() / "stat");
  return out;
}

// CPU seconds of the calling thread so far.
double this_thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double own_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the baseline: a plain TLS copy over 127.0.0.1 ----

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

struct TlsCopy {
  double seconds = 0;
  double reader_cpu = 0, writer_cpu = 0;  // each end's thread, from its first to its last byte
};

// Sends `data` in kWrite writes from a TLS client to a TLS server thread; times it from the
// first write until the server has read the last byte.
TlsCopy tls_copy(const security::SslContextPtr& server_ctx, const security::SslContextPtr& client_ctx,
                 const Bytes& data) {
  TlsCopy result;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0)
    fail("baseline listener");
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  std::atomic<bool> server_ok{false};
  Clock::time_point done;
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(server_ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      std::vector<std::uint8_t> buf(kWrite + 16 * 1024);
      std::size_t got = 0;
      const double cpu0 = this_thread_cpu();
      while (got < data.size()) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl.get(), buf.data(), buf.size(), &n) != 1) break;
        got += n;
      }
      done = Clock::now();
      result.reader_cpu = this_thread_cpu() - cpu0;
      server_ok = got == data.size();
      char ack = 1;
      std::size_t w = 0;
      SSL_write_ex(ssl.get(), &ack, 1, &w);
    }
    close(fd);
  });

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("baseline connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(client_ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) fail("baseline TLS handshake");
  const Clock::time_point start = Clock::now();
  const double cpu0 = this_thread_cpu();
  for (std::size_t at = 0; at < data.size(); at += kWrite) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl.get(), data.data() + at, std::min(kWrite, data.size() - at), &n) != 1)
      fail("baseline TLS write");
  }
  result.writer_cpu = this_thread_cpu() - cpu0;
  char ack = 0;
  std::size_t n = 0;
  SSL_read_ex(ssl.get(), &ack, 1, &n);
  server.join();
  close(fd);
  close(listener);
  if (!server_ok) fail("baseline copy incomplete");
  result.seconds = seconds(done - start);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::size_t size = mib * 1024 * 1024;
  if (size > rfb::FILE_MAX_BYTES) fail("at most 128 MiB per file");
  signal(SIGPIPE, SIG_IGN);

  XvfbServer xvfb(320, 240);
  if (!xvfb.ok()) fail("Xvfb did not start");
  const fs::path home = fs::temp_directory_path() / ("veralume-file-throughput-" + std::to_string(getpid()));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{home};
  const fs::path receive = home / "Downloads" / "Quillet";
  const fs::path outbox = home / "outbox";
  fs::create_directories(home / "Downloads");
  fs::create_directories(outbox);

  const Bytes data = random_bytes(size);
  {
    std::ofstream out(outbox / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::ofstream(home / "uri-list", std::ios::binary) << "file://" << (outbox / "big.bin").string() << "\r\n";

  const int port = free_tcp_port();
  ChildProcess server({VERALUME_SERVER_BIN, "--listen", "local", "--port", std::to_string(port), "--no-keep-awake"},
                      {{"HOME", home.string()}, {"DISPLAY", xvfb.display()}, {"VERALUME_PASSWORD", kPassword}});
  if (!server.wait_for_output("Listening on", std::chrono::seconds(60)))
    fail("the host did not start:\n" + server.output());

  // The baseline's contexts, from the host's own certificate.
  const security::CertificatePaths cert = security::ensure_server_certificate(home / ".quillet");
  const security::SslContextPtr server_ctx = security::server_tls_context(cert.cert, cert.key);
  const security::SslContextPtr client_ctx = security::client_tls_context();

  TestViewer viewer;
  viewer.connect(port, std::chrono::milliseconds(5000));
  HandshakeResult r = viewer.handshake({.password = kPassword});
  if (!r.ok() || !viewer.tls()) fail("handshake: " + r.reason);
  viewer.init();
  viewer.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
  if (viewer.read_file_message().op != rfb::FILE_OP_CAPS) fail("no CAPS");

  std::vector<double> tls_s, paste_s, copy_s, copy_wait_s;
  // CPU seconds over all rounds: [paste, copy] for the host and for this process (the viewer).
  double host_cpu[2] = {0, 0}, viewer_cpu[2] = {0, 0}, tls_cpu = 0, tls_reader = 0, tls_writer = 0;
  // The host's CPU during the pastes, by thread: what the loop does apart from the file writes.
  std::map<int, double> paste_threads;
  for (int round = 0; round < rounds; ++round) {
    // Baseline.
    const double tls0 = own_cpu();
    const TlsCopy copied = tls_copy(server_ctx, client_ctx, data);
    tls_s.push_back(copied.seconds);
    tls_cpu += own_cpu() - tls0;
    tls_reader += copied.reader_cpu;
    tls_writer += copied.writer_cpu;

    // Paste: viewer -> host.
    {
      const std::string name = "upload-" + std::to_string(round) + ".bin";
      const std::string logged = " received " + name;
      const double host0 = process_cpu(server.pid()), own0 = own_cpu();
      const std::map<int, double> threads0 = thread_cpus(server.pid());
      const Clock::time_point start = Clock::now();
      viewer.send_file_message(transfer::pack_file_begin(rfb::MSG_CLIENT_FILES, name, size));
      for (std::size_t at = 0; at < size; at += rfb::FILE_CHUNK) {
        viewer.send_file_message(transfer::pack_file_data(
            rfb::MSG_CLIENT_FILES, ByteView(data).subspan(at, std::min(rfb::FILE_CHUNK, size - at))));
      }
      viewer.send_file_message(transfer::pack_file_end(rfb::MSG_CLIENT_FILES));
      const Clock::time_point deadline = start + std::chrono::seconds(120);
      while (server.output().find(logged) == std::string::npos) {
        if (Clock::now() > deadline) fail("the host did not report " + name + ":\n" + server.output());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      paste_s.push_back(seconds(Clock::now() - start));
      for (const auto& [tid, cpu] : thread_cpus(server.pid())) {
        const auto before = threads0.find(tid);
        paste_threads[tid] += cpu - (before == threads0.end() ? 0.0 : before->second);
      }
      host_cpu[0] += process_cpu(server.pid()) - host0;
      viewer_cpu[0] += own_cpu() - own0;
      if (!file_equals(receive / name, data)) fail("the received file differs");
      fs::remove(receive / name);
    }

    // Copy: host -> viewer. Qt's X11 clipboard does not see another program take the clipboard
    // within about a second of its own write (the paste just put the file there), so the copy
    // waits that out first; the time to the first BEGIN is not part of the figure anyway.
    {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const Clock::time_point copied = Clock::now();
      ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
                          (home / "uri-list").string()},
                         {{"DISPLAY", xvfb.display()}});
      FileMessage begin = viewer.read_file_message(std::chrono::seconds(30));
      const double host0 = process_cpu(server.pid()), own0 = own_cpu();
      const Clock::time_point start = Clock::now();
      if (begin.op != rfb::FILE_OP_BEGIN || begin.name != "big.bin" || begin.size != size) fail("no BEGIN for big.bin");
      std::size_t got = 0;
      for (;;) {
        FileMessage m = viewer.read_file_message(std::chrono::seconds(60));
        if (m.op == rfb::FILE_OP_END) break;
        if (m.op != rfb::FILE_OP_DATA) fail("unexpected file message " + std::to_string(m.op) + " " + m.reason);
        if (got + m.data.size() > size || std::memcmp(m.data.data(), data.data() + got, m.data.size()) != 0)
          fail("the sent file differs");
        got += m.data.size();
      }
      const Clock::time_point end = Clock::now();
      host_cpu[1] += process_cpu(server.pid()) - host0;
      viewer_cpu[1] += own_cpu() - own0;
      if (got != size) fail("the sent file is short");
      copy_s.push_back(seconds(end - start));
      copy_wait_s.push_back(seconds(start - copied));
    }
  }

  const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
  const double tls = mb / median(tls_s), paste = mb / median(paste_s), copy = mb / median(copy_s);
  std::printf("File-clipboard throughput, %zu MiB each way over 127.0.0.1 with TLS (median of %d rounds)\n\n", mib,
              rounds);
  std::printf("%-52s %10s %10s\n", "", "MiB/s", "ratio");
  std::printf("%-52s %10.1f %10.2f\n", "plain TLS copy, 64 KiB writes (baseline)", tls, 1.0);
  std::printf("%-52s %10.1f %10.2f\n", "paste: viewer -> host receive folder", paste, paste / tls);
  std::printf("%-52s %10.1f %10.2f\n", "copy: host clipboard -> viewer (BEGIN to END)", copy, copy / tls);
  std::printf("\nwait from the host copy to the first BEGIN (clipboard poll): median %.0f ms\n",
              1000.0 * median(copy_wait_s));
  const double gib = static_cast<double>(size) * rounds / (1024.0 * 1024.0 * 1024.0);
  std::printf("CPU seconds per GiB: TLS both ends %.2f | paste host %.2f, viewer %.2f | copy host %.2f, viewer %.2f\n",
              tls_cpu / gib, host_cpu[0] / gib, viewer_cpu[0] / gib, host_cpu[1] / gib, viewer_cpu[1] / gib);
  // The busiest host thread in the pastes is the session's loop; the rest is mostly the
  // worker pool writing the file.
  double loop_cpu = 0, other_cpu = 0;
  for (const auto& [tid, cpu] : paste_threads) {
    other_cpu += cpu;
    loop_cpu = std::max(loop_cpu, cpu);
  }
  other_cpu -= loop_cpu;
  std::printf("  by thread: TLS reader %.2f, writer %.2f | paste host loop %.2f, other threads %.2f\n",
              tls_reader / gib, tls_writer / gib, loop_cpu / gib, other_cpu / gib);
  std::printf("rounds (s): TLS");
  for (double s : tls_s) std::printf(" %.3f", s);
  std::printf(" | paste");
  for (double s : paste_s) std::printf(" %.3f", s);
  std::printf(" | copy");
  for (double s : copy_s) std::printf(" %.3f", s);
  std::printf("\n");

  viewer.close();
  server.stop(SIGTERM, std::chrono::seconds(10));
  return 0;
}
