// The library's reading of an image: record parsing, the CRC check, the
// order of the variables, and the bounds of the read. Runs in-process with the
// flash simulator preloaded; images are built by the test and put on an extra
// simulated device that the environment opens by path.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Environment.h"
#include "Image.h"
#include "SimBoard.h"

namespace {

const char kNorPath[] = "/dev/mtd4";   // a NOR chip of its own: 64 KiB erase blocks
const char kNandPath[] = "/dev/mtd5";  // a NAND partition: 128 KiB erase blocks

class EnvironmentRead : public testing::Test {
protected:
    void SetUp() override {
        board.addExtra(kNorPath, "nor");
        board.addExtra(kNandPath, "nand");
        board.activate();
    }

    // Puts the bytes at offset 0 of the device and reads them as one region.
    bool load(const std::vector<uint8_t>& _image, const char* _path = kNorPath) {
        board.write(_path, 0, _image);
        if (!env.openDevice(_path, static_cast<int>(_image.size()), 0)) {
            return false;
        }
        return env.readEnvironment(true);
    }

    // The variables as the summary lists them: one "key=value" line each.
    std::string listing() {
        std::ostringstream out;
        testing::internal::CaptureStderr();
        out << env;
        testing::internal::GetCapturedStderr();
        const std::string text = out.str();
        const size_t start = text.find("\n\n", 1);
        return start == std::string::npos ? text : text.substr(start + 2);
    }

    SimBoard board;
    Environment env;
};

// A data area given byte by byte (records with their NULs, no terminator
// added), a 64 KiB image with _fill behind it.
std::vector<uint8_t> rawImage(const std::string& _data, uint8_t _fill = 0xFF) {
    std::vector<uint8_t> image = makeImage(65536, 1, {}, _fill, false);
    std::copy(_data.begin(), _data.end(), image.begin() + 5);
    resealImage(image);
    return image;
}

TEST_F(EnvironmentRead, RecordParsing) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string data;
        std::string listing;
    };
    const Case cases[] = {
        {"empty list", "\0"s, ""},
        {"records behind the empty record", "a=1\0\0b=2\0\0"s, "a=1\n"},
        {"second = belongs to the value", "a=b=c\0\0"s, "a=b=c\n"},
        {"record without = is skipped", "noequals\0b=2\0\0"s, "b=2\n"},
        {"record beginning with =", "=x\0\0"s, "=x\n"},
        {"record ending with =", "k=\0\0"s, "k=\n"},
        {"later duplicate wins", "k=old\0j=1\0k=new\0\0"s, "j=1\nk=new\n"},
        {"byte order of keys", "b=1\0B=2\0ab=3\0a=4\0A=5\0\xe9=6\0_=7\0\0"s,
         "A=5\nB=2\n_=7\na=4\nab=3\nb=1\n\xe9=6\n"},
        {"bytes taken as they are", "k=\t\x80\xff\r\0\0"s, "k=\t\x80\xff\r\n"},
    };
    // Erased filler, and NUL filler that the last records' own NULs run into
    // (the image then ends in one run from the last record's text on).
    for (const uint8_t fill : {0xFF, 0x00}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", filler " << int(fill));
            ASSERT_TRUE(load(rawImage(c.data, fill)));
            EXPECT_TRUE(env.isValid());
            EXPECT_EQ(listing(), c.listing);
        }
    }
}

TEST_F(EnvironmentRead, EmptyValueReadsAsAbsent) {
    ASSERT_TRUE(load(makeImage(65536, 1, {"k=", "v=1"})));
    EXPECT_TRUE(env.hasKey("k"));
    EXPECT_EQ(env.getValue("k"), "");
    EXPECT_FALSE(env.hasKey("absent"));
    EXPECT_EQ(env.getValue("absent"), "");
    EXPECT_EQ(env.getValue("v"), "1");
}

TEST_F(EnvironmentRead, UnterminatedLastRecordIsDropped) {
    // The last record runs to the very end of the image without a NUL.
    std::vector<uint8_t> image = makeImage(65536, 1, {"a=1"}, 0xFF, false);
    const size_t tail = 5 + 4;
    const std::string last = "b=";
    std::copy(last.begin(), last.end(), image.begin() + tail);
    std::fill(image.begin() + tail + last.size(), image.end(), 'x');
    resealImage(image);
    ASSERT_TRUE(load(image));
    EXPECT_EQ(listing(), "a=1\n");
}

TEST_F(EnvironmentRead, LongRecordsAreTakenWhole) {
    const std::string cmdline = "bootargs=" + std::string(300, 'c');
    const std::string huge = "blob=" + std::string(70000, 'z');
    ASSERT_TRUE(load(makeImage(131072, 3, {cmdline, "after=1", huge, "z=last"}), kNandPath));
    EXPECT_EQ(env.getValue("bootargs"), std::string(300, 'c'));
    EXPECT_EQ(env.getValue("blob"), std::string(70000, 'z'));
    EXPECT_EQ(env.getValue("after"), "1");
    EXPECT_EQ(env.getValue("z"), "last");
}

TEST_F(EnvironmentRead, CrcCoversTheWholeDataAreaAndNotTheHeaderByte) {
    const std::vector<uint8_t> good = makeImage(65536, 1, {"a=1", "b=2"});
    struct Case {
        const char* name;
        size_t index;
        uint8_t flip;
        bool valid;
    };
    const Case cases[] = {
        {"unchanged", 0, 0, true},           {"header byte", 4, 0xFF, true},
        {"first data byte", 5, 0x01, false}, {"a record", 7, 0x40, false},
        {"filler", 40000, 0x02, false},      {"last byte", 65535, 0x80, false},
        {"crc low byte", 0, 0x01, false},    {"crc high byte", 3, 0x80, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = good;
        image[c.index] ^= c.flip;
        EXPECT_EQ(load(image), c.valid);
        EXPECT_EQ(env.isValid(), c.valid);
        EXPECT_EQ(env.getRedNum(), c.valid ? image[4] : -1);
    }
}

// The check follows the region, not only the bytes: the same buffer opened as a
// shorter region covers fewer bytes, and back at its own size it is valid again.
TEST_F(EnvironmentRead, CheckFollowsTheRegionSize) {
    ASSERT_TRUE(load(makeImage(65536, 1, {"a=1"})));
    ASSERT_TRUE(env.openDevice(kNorPath, 32768, 0));
    EXPECT_FALSE(env.isValid());
    ASSERT_TRUE(env.openDevice(kNorPath, 65536, 0));
    EXPECT_TRUE(env.isValid());
}

TEST_F(EnvironmentRead, CrcIsStoredLeastSignificantByteFirst) {
    std::vector<uint8_t> image = makeImage(65536, 1, {"a=1"});
    const uint32_t crc = referenceCrc32(image.data() + 5, image.size() - 5);
    EXPECT_EQ(image[0], crc & 0xFF);
    EXPECT_EQ(image[3], crc >> 24);
    ASSERT_TRUE(load(image));
    std::swap(image[0], image[3]);
    std::swap(image[1], image[2]);
    EXPECT_FALSE(load(image));
}

TEST_F(EnvironmentRead, FailedReadsLeaveTheVariablesAsTheyWere) {
    ASSERT_TRUE(load(makeImage(65536, 1, {"kept=1"})));

    // A valid image read without loading: the map stays.
    board.write(kNorPath, 0, makeImage(65536, 1, {"other=2"}));
    EXPECT_TRUE(env.readEnvironment(false));
    EXPECT_EQ(env.getValue("kept"), "1");
    EXPECT_FALSE(env.hasKey("other"));

    // A bad CRC with loading asked for: false, map unchanged.
    std::vector<uint8_t> bad = makeImage(65536, 1, {"other=2"});
    bad[100] ^= 1;
    board.write(kNorPath, 0, bad);
    EXPECT_FALSE(env.readEnvironment(true));
    EXPECT_EQ(env.getValue("kept"), "1");

    // A short read from the device: reported, false, map unchanged.
    board.write(kNorPath, 0, makeImage(65536, 1, {"other=2"}));
    board.activate(std::string("shortread:") + kNorPath);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(env.readEnvironment(true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read all of the environment from device\n");
    EXPECT_EQ(env.getValue("kept"), "1");
}

TEST_F(EnvironmentRead, SetValueAndErase) {
    env.setValue("b", "2");
    env.setValue("a", "1");
    env.setValue("b", "3");
    env.setValue("absent", "");  // erasing a key that is not there changes nothing
    env.setValue("a", "");
    EXPECT_FALSE(env.hasKey("a"));
    EXPECT_EQ(env.getValue("b"), "3");
    EXPECT_FALSE(env.hasKey("absent"));
    // Names the boot loader cannot use, or that read back as another variable, are refused.
    env.setValue("", "empty key");
    env.setValue("x=y", "z");
    EXPECT_FALSE(env.hasKey(""));
    EXPECT_FALSE(env.hasKey("x=y"));
    EXPECT_EQ(env.getValue("b"), "3");
}

// Regions the buffer cannot take whole, or that the read size does not divide,
// are reported as a failed read; nothing is read past the image buffer (the
// sanitizer build checks that).
TEST_F(EnvironmentRead, RegionBounds) {
    struct Case {
        const char* path;
        int size;
        bool message;
    };
    const Case cases[] = {
        {kNorPath, 65536 + 100, true},  // the second 64 KiB chunk would pass the region
        {kNandPath, 262144, true},      // larger than the image buffer
        {kNorPath, 3, false},           // too small for a header: read, but never valid
        {kNorPath, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(env.openDevice(c.path, c.size, 0));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(env.readEnvironment(true));
        EXPECT_FALSE(env.isValid());
        EXPECT_EQ(env.getRedNum(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.message ? "Failed to read all of the environment from device\n" : "");
    }
}

TEST_F(EnvironmentRead, ClosedEnvironment) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(env.readEnvironment(true));
    EXPECT_FALSE(env.isValid());
    std::ostringstream out;
    out << env;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Environment not open, can't check CRC!\nEnvironment not open, can't check CRC!\n");
    EXPECT_EQ(out.str(), "\nRed number: 0\nCRC check: failed\n\n");
    EXPECT_FALSE(env.openDevice(Environment::NumEnvDevices, true));
}

TEST(EnvironmentDevice, GetDeviceMatchesExactPathsOnly) {
    struct Case {
        const char* path;
        Environment::EnvDevice device;
    };
    const Case cases[] = {
        {"/dev/environment", Environment::NandEnv}, {"/dev/mtd1", Environment::NandEnv0},
        {"/dev/mtd7", Environment::NandEnv1},       {"/dev/env", Environment::SerialEnv},
        {"/dev/env/", Environment::NumEnvDevices},  {"/dev/envx", Environment::NumEnvDevices},
        {"/dev/en", Environment::NumEnvDevices},    {"/DEV/MTD7", Environment::NumEnvDevices},
        {"", Environment::NumEnvDevices},           {"/dev/../dev/env", Environment::NumEnvDevices},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Environment::getDevice(c.path), c.device);
    }
}

}  // namespace
