/*
 * Converts between JPEG, PNG and ICO pictures in files or memory, with one decoded QImage as the
 * state between the two directions. Load reads a bounded number of bytes and hands them to Decode,
 * which checks type, size and header before any pixel is decoded and stores the image as its last
 * step. Save goes through Encode and touches the disk once encoding has succeeded. Both ways in
 * drop the image held before, so a failed call leaves the object empty.
 */
#include "platform/image/cx_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QString>

namespace {

// Null for a type outside the three; Decode and Encode both take that as a refusal.
const char* FormatName(std::uint32_t type) {
    switch (type) {
        case kCxImageJpg:
            return "jpeg";
        case kCxImagePng:
            return "png";
        case kCxImageIco:
            return "ico";
        default:
            return nullptr;
    }
}

// The JPEG decoder fills a cut-off image with grey and calls it a success; a JPEG counts
// as whole only when its marker segments and scans run to an end-of-image marker.
bool JpegIsComplete(const QByteArray& bytes) {
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    qsizetype at = 2;
    while (at + 1 < n) {
        if (d[at] != 0xFF) return false;
        unsigned char marker = d[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD9) return true;
        // These markers stand alone, with no length field behind them, so the walk steps over two
        // bytes.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (at + 3 >= n) return false;
        qsizetype length = (static_cast<qsizetype>(d[at + 2]) << 8) | d[at + 3];
        // The length counts its own two bytes, so less than 2 is malformed, and a segment reaching
        // past the end means a cut-off file.
        if (length < 2 || at + 2 + length > n) return false;
        // A segment at offset 2 with length bytes 00 10 has length 16, so the next marker is
        // expected at 2 + 2 + 16 = 20.
        at += 2 + length;
        if (marker != 0xDA) continue;
        // Entropy-coded data: runs until a marker other than a stuffed 0x00 or a restart.
        while (at + 1 < n) {
            if (d[at] == 0xFF && d[at + 1] != 0x00 && !(d[at + 1] >= 0xD0 && d[at + 1] <= 0xD7) &&
                d[at + 1] != 0xFF) {
                break;
            }
            ++at;
        }
        // Data that ran out inside a scan is incomplete. Otherwise `at` stands on the next marker
        // and the outer loop goes on, which lets a JPEG have several scans.
        if (at + 1 >= n) return false;
    }
    return false;
}

// The reader's own allocation limit, in megabytes, above what the pixel bound allows.
void LimitReaderAllocations() {
    // The static initialiser runs once per process. The limit comes to 8192 * 4096 * 4 bytes = 128
    // MB, plus 16, so 144.
    static const bool done = [] {
        QImageReader::setAllocationLimit(
            static_cast<int>(kMaxImagePixels * 4 / (1024 * 1024) + 16));
        return true;
    }();
    (void)done;
}

}  // namespace

struct CxImage::Data {
    QImage image;
};

CxImage::CxImage() : data_(std::make_unique<Data>()) {}
// Defined here because unique_ptr needs the complete Data type to delete it.
CxImage::~CxImage() = default;

bool CxImage::Load(const std::string& path, std::uint32_t type) {
    Destroy();
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly) || file.size() > static_cast<qint64>(kMaxImageInputSize)) {
        return false;
    }
    // Asks for one byte more than the limit, so a file that grew after the size test is refused by
    // Decode, not silently cut.
    QByteArray bytes = file.read(static_cast<qint64>(kMaxImageInputSize) + 1);
    return Decode(bytes.constData(), static_cast<std::size_t>(bytes.size()), type);
}

bool CxImage::Decode(const void* data, std::size_t size, std::uint32_t type) {
    Destroy();
    const char* format = FormatName(type);
    if (format == nullptr || data == nullptr || size == 0 || size > kMaxImageInputSize)
        return false;
    LimitReaderAllocations();
    // Wraps the caller's bytes without copying them; they need to stay valid until Decode returns.
    QByteArray bytes =
        QByteArray::fromRawData(static_cast<const char*>(data), static_cast<qsizetype>(size));
    if (type == kCxImageJpg && !JpegIsComplete(bytes)) return false;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    if (!reader.canRead()) return false;
    // An icon file holds several pictures; the largest is the one we want.
    if (type == kCxImageIco) {
        int best = -1;
        qint64 best_area = -1;
        // Pictures of 16x16, 48x48 and 32x32 have areas 256, 2304 and 1024, so index 1 wins; of
        // equal areas the first stays. The loop leaves the reader on another picture, hence the
        // second jump to the best one.
        for (int i = 0; i < reader.imageCount(); ++i) {
            if (!reader.jumpToImage(i)) continue;
            QSize s = reader.size();
            qint64 area = static_cast<qint64>(s.width()) * s.height();
            if (area > best_area) {
                best_area = area;
                best = i;
            }
        }
        if (best < 0 || !reader.jumpToImage(best)) return false;
    }
    // Tested before read() so that an oversized image is not decoded at all. 8192x4096 just
    // passes; 8192x8192 has permitted sides but twice the permitted area.
    QSize declared = reader.size();
    if (!declared.isValid() || declared.width() > kMaxImageSide ||
        declared.height() > kMaxImageSide ||
        static_cast<std::int64_t>(declared.width()) * declared.height() > kMaxImagePixels) {
        return false;
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) return false;
    if (image.width() > kMaxImageSide || image.height() > kMaxImageSide) return false;
    data_->image = std::move(image);
    return true;
}

bool CxImage::Encode(std::vector<unsigned char>* out, std::uint32_t type) const {
    out->clear();
    const char* format = FormatName(type);
    if (format == nullptr || data_->image.isNull()) return false;
    // Copies of a QImage share pixels until one changes, so scaling or converting here leaves the
    // held image as it was.
    QImage image = data_->image;
    if (type == kCxImageIco && (image.width() > kMaxIconSide || image.height() > kMaxIconSide)) {
        image =
            image.scaled(kMaxIconSide, kMaxIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // JPEG stores no transparency, so the alpha channel is dropped before writing.
    if (type == kCxImageJpg && image.hasAlphaChannel()) {
        image = image.convertToFormat(QImage::Format_RGB32);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (type == kCxImageJpg) writer.setQuality(90);
    if (!writer.write(image)) return false;
    out->assign(bytes.begin(), bytes.end());
    return !out->empty();
}

bool CxImage::Save(const std::string& path, std::uint32_t type) const {
    std::vector<unsigned char> bytes;
    // Encoding comes first, so a failure there leaves the target file unopened.
    if (!Encode(&bytes, type)) return false;
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool CxImage::IsValid() const { return !data_->image.isNull(); }
int CxImage::GetWidth() const { return data_->image.width(); }
int CxImage::GetHeight() const { return data_->image.height(); }
void CxImage::Destroy() { data_->image = QImage(); }
