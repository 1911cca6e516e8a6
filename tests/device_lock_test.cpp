// DeviceLock in-process on the simulated board: a node is known by what it is, not by its path's
// spelling; a lock this process holds is joined, not waited for, and ends with its last holder; a
// FIFO's open does not wait for a writer. Whether a node is locked is asked of the kernel itself,
// through a separate open with LOCK_NB, which a held flock refuses also within this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "DeviceLock.h"
#include "SerialFlash.h"
#include "SimBoard.h"

namespace {

const char kSpi[] = "/dev/spi_m25p40";

// True when another open of _path cannot take its lock now.
bool lockedElsewhere(const std::string& _path) {
    const int fd = ::open(_path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << _path;
    if (fd < 0) return false;
    const int result = ::flock(fd, LOCK_EX | LOCK_NB);
    const int error = errno;
    ::close(fd);
    EXPECT_TRUE(result == 0 || error == EWOULDBLOCK) << _path << ": " << error;
    return result != 0;
}

class DeviceLockTest : public testing::Test {
protected:
    void SetUp() override { board.activate(); }
    SimBoard board;
};

TEST_F(DeviceLockTest, ANodeHeldUnderAnotherSpellingIsJoinedAndEndsWithItsLastHolder) {
    auto first = std::make_unique<DeviceLock>(kSpi);
    ASSERT_TRUE(first->isHeld());
    EXPECT_TRUE(lockedElsewhere(kSpi));
    // The same node by another path: this would wait for ever if it took a flock of its own.
    auto second = std::make_unique<DeviceLock>("/dev//./spi_m25p40");
    EXPECT_TRUE(second->isHeld());
    first.reset();
    EXPECT_TRUE(lockedElsewhere(kSpi)) << "the lock ended with its first holder, not its last";
    second.reset();
    EXPECT_FALSE(lockedElsewhere(kSpi));
}

// Two nodes of one chip are two locks: holding the location's leaves the chip's free, and the
// chip's lock taken after it is a lock of its own.
TEST_F(DeviceLockTest, DistinctNodesAreDistinctLocks) {
    const DeviceLock location("/dev/env");
    ASSERT_TRUE(location.isHeld());
    EXPECT_FALSE(lockedElsewhere(kSpi));
    {
        const DeviceLock chip(kSpi);
        EXPECT_TRUE(chip.isHeld());
        EXPECT_TRUE(lockedElsewhere(kSpi));
        EXPECT_TRUE(lockedElsewhere("/dev/env"));
    }
    EXPECT_FALSE(lockedElsewhere(kSpi));
    EXPECT_TRUE(lockedElsewhere("/dev/env"));
}

// A program that holds the chip's lock across several steps can run transfers inside it: each
// transfer takes the chip's lock too, and must not wait for its own process.
TEST_F(DeviceLockTest, TransfersRunInsideTheCallersChipLock) {
    const std::string path = board.dir() + "/env0.img";
    {
        const DeviceLock chip(kSpi);
        ASSERT_TRUE(chip.isHeld());
        SerialFlash flash;
        flash.readEnvironment0(path);
        EXPECT_TRUE(lockedElsewhere(kSpi));
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_FALSE(lockedElsewhere(kSpi));
}

// A FIFO named as a device: opening it for the lock must not wait for a writer.
TEST_F(DeviceLockTest, AFifoIsOpenedWithoutWaiting) {
    const std::string fifo = board.dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const DeviceLock lock(fifo);
    EXPECT_TRUE(lock.isHeld());
}

TEST_F(DeviceLockTest, AMissingNodeHoldsNothing) {
    const DeviceLock lock(board.dir() + "/no-such-node");
    EXPECT_FALSE(lock.isHeld());
}

}  // namespace
