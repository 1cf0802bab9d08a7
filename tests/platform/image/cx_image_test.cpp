/*
 * Runs CxImage against pictures that Qt itself draws, encodes and reads back, so the class under
 * test is checked by an independent reader. Each test starts with a fresh temporary folder and a
 * ready-made JPEG in memory; from these it loads or decodes bytes under a declared type, then
 * saves or encodes them as PNG or icon. The conversions that should work are judged by size and
 * colour. Those that should fail must leave the image empty and no output or changed file behind.
 */
#include "platform/image/cx_image.h"

#include <stdlib.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

// A failed save is reported with EXPECT because ASSERT returns without a value and so cannot be
// used in a function that returns one. The quality of -1 leaves the choice to Qt's encoder.
std::string Bytes(const QImage& image, const char* format, int quality = -1) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return data.toStdString();
}

// A picture with a distinct colour in each quarter, so a wrong decode shows.
QImage Sample(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Top left becomes (20, 40, 30) and bottom right (230, 200, 30); the other two
            // quarters have blue 220, so a mirrored picture differs too.
            bool right = x >= width / 2, bottom = y >= height / 2;
            image.setPixel(x, y,
                           qRgb(right ? 230 : 20, bottom ? 200 : 40, right == bottom ? 30 : 220));
        }
    }
    return image;
}

class CxImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in this very buffer, so the string must be writable
        // and is copied to root_ after the call.
        std::string pattern = (fs::temp_directory_path() / "qor-image-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The high quality keeps JPEG's losses within the tolerance that ExpectQuarters allows.
        jpeg_ = Bytes(Sample(200, 200), "jpeg", 95);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path Write(const std::string& name, const std::string& data) const {
        fs::path path = root_ / name;
        // The stream is a temporary, closed at the end of this statement, so the data is on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Samples the middle of two opposite quarters, away from the edges where JPEG blurs colours:
    // for 200 by 200 these are (50, 50) and (150, 150). The margin of 12 covers lossy encoding.
    static void ExpectQuarters(const QImage& image) {
        ASSERT_FALSE(image.isNull());
        int w = image.width(), h = image.height();
        QColor top_left = image.pixelColor(w / 4, h / 4),
               bottom_right = image.pixelColor(3 * w / 4, 3 * h / 4);
        EXPECT_NEAR(top_left.red(), 20, 12);
        EXPECT_NEAR(top_left.blue(), 30, 12);
        EXPECT_NEAR(bottom_right.red(), 230, 12);
        EXPECT_NEAR(bottom_right.green(), 200, 12);
    }

    fs::path root_;
    std::string jpeg_;
};

TEST_F(CxImageTest, JpegBecomesPngOverItselfAndAnIcon) {
    // The avatar: a JPEG saved over itself as PNG.
    fs::path avatar = Write("my_logo.png", jpeg_);
    CxImage image;
    // The file is called .png but holds JPEG data: the type passed in decides how it is read.
    ASSERT_TRUE(image.Load(avatar.string(), kCxImageJpg));
    EXPECT_EQ(image.GetWidth(), 200);
    ASSERT_TRUE(image.Save(avatar.string(), kCxImagePng));
    QImage png(QString::fromStdString(avatar.string()), "png");
    EXPECT_EQ(png.size(), QSize(200, 200));
    ExpectQuarters(png);

    // The game's icon: the logo JPEG saved as an icon.
    fs::path icon = Write("uuid.ico", jpeg_);
    CxImage logo;
    ASSERT_TRUE(logo.Load(icon.string(), kCxImageJpg));
    ASSERT_TRUE(logo.Save(icon.string(), kCxImageIco));
    QImageReader reader(QString::fromStdString(icon.string()), "ico");
    QImage ico = reader.read();
    EXPECT_EQ(ico.size(), QSize(200, 200));
    ExpectQuarters(ico);
    // And an icon read back, as a program's icon is, gives a PNG.
    CxImage again;
    ASSERT_TRUE(again.Load(icon.string(), kCxImageIco));
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(again.Encode(&bytes, kCxImagePng));
    EXPECT_TRUE(QImage::fromData(bytes.data(), static_cast<int>(bytes.size()), "png").size() ==
                QSize(200, 200));
}

TEST_F(CxImageTest, ProgressiveJpegIsWhole) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // A progressive JPEG stores the whole picture coarsely first and refines it in later scans, so
    // a reader has to take in every scan.
    writer.setProgressiveScanWrite(true);
    ASSERT_TRUE(writer.write(Sample(300, 170)));
    CxImage image;
    ASSERT_TRUE(image.Decode(data.constData(), static_cast<std::size_t>(data.size()), kCxImageJpg));
    EXPECT_EQ(image.GetHeight(), 170);
    // One byte less cuts the two-byte end marker in half, which must already count as a damaged
    // file.
    EXPECT_FALSE(
        image.Decode(data.constData(), static_cast<std::size_t>(data.size()) - 1, kCxImageJpg));
}

TEST_F(CxImageTest, PngIsEncodedAgainInMemoryAndLargeIconsAreScaled) {
    std::string png = Bytes(Sample(64, 32), "png");
    CxImage image;
    ASSERT_TRUE(image.Decode(png.data(), png.size(), kCxImagePng));
    std::vector<unsigned char> out;
    ASSERT_TRUE(image.Encode(&out, kCxImagePng));
    QImage back = QImage::fromData(out.data(), static_cast<int>(out.size()), "png");
    // PNG loses nothing, so the pixels must match exactly. The conversion is needed because
    // QImage's comparison also treats differing formats as unequal.
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), Sample(64, 32));

    std::string wide = Bytes(Sample(1000, 500), "png");
    ASSERT_TRUE(image.Decode(wide.data(), wide.size(), kCxImagePng));
    // An icon side can be at most 256 pixels, so 1000 by 500 shrinks by 0.256 to 256 by 128,
    // keeping its proportions. The vector still holds the PNG from before, which the icon must
    // replace.
    ASSERT_TRUE(image.Encode(&out, kCxImageIco));
    QImage icon = QImage::fromData(out.data(), static_cast<int>(out.size()), "ico");
    EXPECT_EQ(icon.size(), QSize(256, 128));
}

TEST_F(CxImageTest, DamagedOrForeignInputIsAFailedConversion) {
    std::string png = Bytes(Sample(120, 80), "png");
    // A JPEG that claims to be 60000 by 60000 pixels in a few kilobytes.
    std::string huge = jpeg_;
    // Finds the frame header. After the two marker bytes come two for the length and one for the
    // precision, so the height is at offsets 5 and 6 and the width at 7 and 8, high byte first:
    // 0xea60 is 60000.
    std::size_t sof = huge.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = huge[sof + 7] = static_cast<char>(0xea);
    huge[sof + 6] = huge[sof + 8] = 0x60;
    struct Case {
        const char* what;
        std::string data;
        std::uint32_t type;
    } cases[] = {
        {"JPEG cut in half", jpeg_.substr(0, jpeg_.size() / 2), kCxImageJpg},
        {"JPEG without its end marker", jpeg_.substr(0, jpeg_.size() - 2), kCxImageJpg},
        {"JPEG cut in its headers", jpeg_.substr(0, 300), kCxImageJpg},
        {"JPEG of huge declared size", huge, kCxImageJpg},
        {"PNG cut in half", png.substr(0, png.size() / 2), kCxImageJpg},
        {"PNG cut in half", png.substr(0, png.size() / 2), kCxImagePng},
        {"PNG without its last chunk", png.substr(0, png.size() - 12), kCxImagePng},
        {"PNG given as JPEG", png, kCxImageJpg},
        {"JPEG given as PNG", jpeg_, kCxImagePng},
        {"JPEG given as icon", jpeg_, kCxImageIco},
        {"an HTML error page", "<html><body>404</body></html>", kCxImageJpg},
        {"unknown type", png, 7},
    };
    // Each case goes through the file and through memory, and both must refuse it. A new image per
    // round keeps one case from affecting the next.
    for (const Case& c : cases) {
        fs::path file = Write("in", c.data);
        CxImage image;
        EXPECT_FALSE(image.Load(file.string(), c.type)) << c.what;
        EXPECT_FALSE(image.IsValid()) << c.what;
        EXPECT_FALSE(image.Save((root_ / "out").string(), kCxImagePng)) << c.what;
        EXPECT_FALSE(image.Decode(c.data.data(), c.data.size(), c.type)) << c.what;
    }
    EXPECT_FALSE(fs::exists(root_ / "out"));

    // A failed load empties an image that held one; a missing or oversized file fails.
    CxImage image;
    // Gives the image a picture first, so that the failed load below has something to clear.
    ASSERT_TRUE(image.Decode(png.data(), png.size(), kCxImagePng));
    EXPECT_FALSE(image.Load((root_ / "missing").string(), kCxImagePng));
    EXPECT_FALSE(image.IsValid());
    fs::path big = Write("big.png", png);
    // Growing the file pads it with zeros after a complete PNG, putting it one byte over the
    // limit.
    fs::resize_file(big, kMaxImageInputSize + 1);
    EXPECT_FALSE(image.Load(big.string(), kCxImagePng));
    EXPECT_FALSE(image.Decode(nullptr, 10, kCxImagePng));
    std::vector<unsigned char> out;
    // The image is still empty after the failures above, so there is nothing to encode.
    EXPECT_FALSE(image.Encode(&out, kCxImagePng));
}

TEST_F(CxImageTest, FailedSaveLeavesTheOldFile) {
    // The content is not a PNG, so any write to the file would show in the final comparison.
    fs::path target = Write("keep.png", "old");
    CxImage empty;
    EXPECT_FALSE(empty.Save(target.string(), kCxImagePng));
    CxImage image;
    ASSERT_TRUE(image.Decode(jpeg_.data(), jpeg_.size(), kCxImageJpg));
    EXPECT_FALSE(image.Save((root_ / "missing" / "x.png").string(), kCxImagePng));
    EXPECT_EQ(Read(target), "old");
}

}  // namespace
