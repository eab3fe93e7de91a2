// Child processes inherit none of the server's sockets: a keep-awake helper that held the
// listening socket would keep the port in use after a stop, and one that held a viewer's
// connection would keep it open after the server closed it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "server/system/keep_awake_child.h"
#include "session/harness.h"
#include "support/posix_socket.h"

namespace veralume::testing {
namespace {

// The descriptors a process holds, from /proc (Linux).
std::set<int> open_descriptors(const std::string& pid) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

// What a descriptor of a process refers to ("socket:[inode]" for a socket).
std::string link_of(const std::string& pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ec).string();
}

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
    return -1;
  return ntohs(address.sin_port);
}

TEST(CloseOnExec, KeepAwakeHelperGetsNoSocketOfOurs) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
  // An inheritable listening socket, as a socket library that sets no flag makes it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);

  ChildKeepAwake helper("sleep", {"30"});
  helper.start();
  ASSERT_GT(helper.pid(), 0);
  // What the child holds, by what each descriptor refers to (the program may open files of
  // its own while it starts: those are not sockets).
  const std::string ours = link_of("self", listener);
  const std::string child = std::to_string(helper.pid());
  std::set<std::string> held;
  for (int fd : open_descriptors(child)) held.insert(link_of(child, fd));
  EXPECT_FALSE(held.count(ours)) << "the child holds the listening socket " << ours;
  for (const std::string& link : held) EXPECT_EQ(link.rfind("socket:", 0), std::string::npos) << link;
  helper.stop();
  ::close(listener);
}

TEST(CloseOnExec, ListeningAndViewerSocketsAreNotInherited) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
  TestServer server;
  server.start();
  // A plain connection: the server accepts it before any handshake.
  const int client = cloexec_socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The version greeting comes once the server has taken the connection over (the kernel
  // completes the accept before that).
  char greeting[12];
  std::size_t got = 0;
  while (got < sizeof greeting) {
    const ssize_t n = ::recv(client, greeting + got, sizeof greeting - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }

  // The server's sockets are the ones whose own port is the server's: the listener and
  // the accepted connection.
  std::set<int> server_sockets;
  EXPECT_TRUE(eventually([&] {
    server_sockets.clear();
    for (int fd : open_descriptors("self"))
      if (fd != client && local_port(fd) == server.port()) server_sockets.insert(fd);
    return server_sockets.size() >= 2;
  }));
  for (int fd : server_sockets) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  ::close(client);
  server.controller->stop();
}

}  // namespace
}  // namespace veralume::testing
