// The pieces of start-up that decide something on their own: where avatars
// go, the download limit read from its setting, and the relays' sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "main/directories.hpp"
#include "main/download_limit.hpp"
#include "main/relay_sockets.hpp"

namespace qm::app {
namespace {

TEST(AvatarsFolder, BesideTheDatabaseFile) {
  struct Case {
    const char* db_path;
    const char* folder;
  };
  // The folder replaces the last name of the database path with avatars. A doubled slash
  // collapses, a trailing slash still counts the last name as the file, and a path with no parent,
  // such as the empty path or the root, falls back to ./avatars.
  const Case cases[] = {
      {"quillmesh.db", "avatars"},
      {"data/chat.db", "data/avatars"},
      {"data/nested/chat.db", "data/nested/avatars"},
      {"./chat.db", "./avatars"},
      {"/srv/chat.db", "/srv/avatars"},
      {"/chat.db", "/avatars"},
      {"data//chat.db", "data/avatars"},
      {"data/chat/", "data/avatars"},
      {"", "./avatars"},
      {"/", "./avatars"},
  };
  for (const Case& test : cases) EXPECT_EQ(avatars_folder(test.db_path), test.folder) << test.db_path;
}

TEST(DownloadLimit, UnsignedThirtyTwoBitNumbersElseUnlimited) {
  struct Case {
    std::optional<std::string> stored;
    std::uint32_t limit;
  };
  // Only decimal digits, with at most one leading plus and any leading zeros, parse. The value
  // must fit in 32 bits, so 4294967295 is kept and 4294967296 becomes 0. A missing setting, a
  // minus sign, blanks, an exponent or other text also give 0, which stands for unlimited.
  const Case cases[] = {
      {std::nullopt, 0},     {"0", 0},          {"512", 512},      {"+512", 512},
      {"00042", 42},         {"4294967295", 4294967295u},          {"4294967296", 0},
      {"-1", 0},             {"", 0},           {" 5", 0},         {"5 ", 0},
      {"1e3", 0},            {"++1", 0},        {"fast", 0},
  };
  for (const Case& test : cases)
    EXPECT_EQ(parse_download_limit_kbps(test.stored), test.limit) << test.stored.value_or("<none>");
}

// F_GETFD returns the descriptor flags, and only the close-on-exec bit is tested, so a program the
// server execs would not keep the socket.
bool closed_on_exec(boost::asio::ip::udp::socket& socket) {
  return (::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(RelaySockets, BoundOnEveryInterfaceAndRefusedWhenTaken) {
  boost::asio::io_context io;
  auto voice = bind_voice_socket(io, 0);
  ASSERT_TRUE(voice) << voice.error();
  const auto voice_end = voice->local_endpoint();
  EXPECT_TRUE(voice_end.address().is_unspecified());
  EXPECT_TRUE(voice_end.address().is_v4());
  EXPECT_NE(voice_end.port(), 0);
  EXPECT_TRUE(closed_on_exec(*voice));
  // Address reuse must be off on both relays, because the conflicting binds further down depend on
  // it.
  boost::asio::socket_base::reuse_address reuse;
  voice->get_option(reuse);
  EXPECT_FALSE(reuse.value());

  auto video = bind_video_socket(io, 0);
  ASSERT_TRUE(video) << video.error();
  EXPECT_TRUE(video->local_endpoint().address().is_unspecified());
  EXPECT_TRUE(closed_on_exec(*video));
  video->get_option(reuse);
  EXPECT_FALSE(reuse.value());
  EXPECT_TRUE(video->non_blocking());
  if (::geteuid() == 0) {
    // The forcing options pass the system's ceiling for a privileged process.
    boost::asio::socket_base::receive_buffer_size received;
    boost::asio::socket_base::send_buffer_size sent;
    video->get_option(received);
    video->get_option(sent);
    EXPECT_GE(received.value(), kVideoSocketBufferBytes);
    EXPECT_GE(sent.value(), kVideoSocketBufferBytes);
  }

  // The voice socket does not reuse its address, so neither relay gets its
  // port while another socket holds it.
  auto second_voice = bind_voice_socket(io, voice_end.port());
  ASSERT_FALSE(second_voice);
  // Failures come back as text with the system's errno number. The video bind asks for the voice
  // socket's port, so this also shows that a port held by any UDP socket refuses the video relay.
  EXPECT_EQ(second_voice.error(), "Address already in use (os error 98)");
  auto second_video = bind_video_socket(io, voice_end.port());
  ASSERT_FALSE(second_video);
  EXPECT_EQ(second_video.error(), "Address already in use (os error 98)");
}

// With address reuse on the video socket, any local process could bind the
// same port with reuse too and take part of the traffic.
TEST(RelaySockets, VideoPortRefusedToAnotherProcessAskingForReuse) {
  boost::asio::io_context io;
  auto video = bind_video_socket(io, 0);
  ASSERT_TRUE(video) << video.error();
  const unsigned short port = video->local_endpoint().port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child asks for SO_REUSEADDR on the video port. It exits 0 only when bind fails with
  // EADDRINUSE, so a successful bind or any other error reaches the parent as a nonzero status.
  if (child == 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::_exit(bound != 0 && errno == EADDRINUSE ? 0 : 1);
  }
  int status = -1;
  // WIFEXITED ensures the child ended through _exit and not by a signal before its exit status is
  // read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process bound the video port";
}

}  // namespace
}  // namespace qm::app
