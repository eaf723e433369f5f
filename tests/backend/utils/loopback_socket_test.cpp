#include "backend/utils/loopback_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(LoopbackSocket, HoldsAPortThatThenCannotBeBound) {
  LoopbackSocket held(0, {.listen_backlog = 4});
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_GT(held.port(), 0);
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "with address reuse" : "plain bind");
    int error = 0;
    EXPECT_FALSE(loopback_port_bindable(held.port(), {.reuse_address = reuse}, &error));
    EXPECT_EQ(error, EADDRINUSE);
    LoopbackSocket second(held.port(), {.reuse_address = reuse});
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.port(), 0);
  }
  EXPECT_FALSE(LoopbackSocket(70000).ok());
}

TEST(LoopbackSocket, AReleasedSocketStaysOpenAndAClosedPortIsFreeAgain) {
  int port = 0, fd = -1;
  {
    LoopbackSocket socket(0);
    ASSERT_TRUE(socket.ok());
    port = socket.port();
    fd = socket.release();
    EXPECT_EQ(socket.fd(), -1);
  }
  // Still bound: nobody else gets the port until the new owner closes it.
  EXPECT_FALSE(loopback_port_bindable(port, {.reuse_address = false}));
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  EXPECT_TRUE(loopback_port_bindable(port, {.listen_backlog = 16}));
}

}  // namespace
}  // namespace quorvanel
