#include "platform/linux/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

ssize_t SendQuietly(int fd, const void* data, size_t n) {
  return send(fd, data, n, MSG_NOSIGNAL);
}

// A non-blocking writing end and a blocking reading end.
class WriteAllTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
    ASSERT_EQ(fcntl(ends_[1], F_SETFL, 0), 0);
  }
  void TearDown() override {
    for (int fd : ends_)
      if (fd >= 0) close(fd);
  }
  // Far more than the socket holds, so that the write has to wait for room.
  std::vector<char> Data() const {
    std::vector<char> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
  }
  int ends_[2] = {-1, -1};
};

TEST_F(WriteAllTest, WaitsForRoomUntilEveryByteIsWritten) {
  const std::vector<char> data = Data();
  std::vector<char> got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(ends_[1], buffer, sizeof buffer)) > 0;)
      got.insert(got.end(), buffer, buffer + n);
  });
  EXPECT_TRUE(WriteAllServingBreak(ends_[0], data.data(), data.size(), SendQuietly));
  close(ends_[0]);
  ends_[0] = -1;
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(WriteAllTest, AFarEndThatHangsUpEndsTheWrite) {
  const std::vector<char> data = Data();
  // Whether the close comes before the first write or during the wait for
  // room, the write ends and says so.
  std::thread hang_up([&] {
    char buffer[1024];
    ASSERT_GT(read(ends_[1], buffer, sizeof buffer), 0);
    close(ends_[1]);
  });
  EXPECT_FALSE(WriteAllServingBreak(ends_[0], data.data(), data.size(), SendQuietly));
  hang_up.join();
  ends_[1] = -1;
}

}  // namespace
