/*
 * Builds a zip, 7z or tar file on disk from a plain list of entries. WriteArchive selects the
 * format, opens the file, then writes a header for each entry and, for regular files, its content.
 * One result code runs through all the steps: the first failure ends the loop, while closing,
 * freeing and restoring the locale happen either way.
 */
#pragma once
// Writes small archives with libarchive's writer, entry names exactly as given
// (hostile ones included), for the extraction tests and the benchmark.

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

namespace sevenzip_test {

enum class Kind { File, Dir, Symlink, Hardlink, Fifo };

struct Entry {
    std::string name;
    std::string data;  // file content, or the link's target
    Kind kind = Kind::File;
    // May carry set-id bits as well, such as 04755.
    int perm = 0644;
};

enum class Format { Zip, SevenZip, Tar };

inline bool WriteArchive(const std::string& path, Format format, const std::vector<Entry>& entries,
                         bool compress = true) {
    // The 7z writer turns names into UTF-16 through the locale; readers under
    // test keep whatever locale the test runs in.
    std::string savedLocale = setlocale(LC_CTYPE, nullptr);
    setlocale(LC_CTYPE, "C.UTF-8");
    archive* a = archive_write_new();
    int r = ARCHIVE_OK;
    switch (format) {
        case Format::Zip:
            r = archive_write_set_format_zip(a);
            if (r == ARCHIVE_OK && !compress)
                r = archive_write_set_format_option(a, "zip", "compression", "store");
            break;
        case Format::SevenZip:
            r = archive_write_set_format_7zip(a);
            if (r == ARCHIVE_OK && !compress)
                r = archive_write_set_format_option(a, "7zip", "compression", "store");
            break;
        case Format::Tar:
            // No compression filter is added, so tar output is plain whatever `compress` says.
            r = archive_write_set_format_pax_restricted(a);
            break;
    }
    if (r == ARCHIVE_OK) r = archive_write_open_filename(a, path.c_str());
    for (const Entry& e : entries) {
        if (r != ARCHIVE_OK) break;
        archive_entry* entry = archive_entry_new();
        archive_entry_update_pathname_utf8(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.perm);
        // A fixed time lets a test compare the extracted file's mtime with a known number.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
            case Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Kind::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_copy_symlink(entry, e.data.c_str());
                break;
            case Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case Kind::Hardlink:
                // The link target set next makes this a hard link; it gets no size and no data of
                // its own.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_copy_hardlink(entry, e.data.c_str());
                break;
        }
        r = archive_write_header(a, entry);
        if (r != ARCHIVE_OK) fprintf(stderr, "archive writer: %s\n", archive_error_string(a));
        if (r == ARCHIVE_OK && e.kind == Kind::File && !e.data.empty() &&
            archive_write_data(a, e.data.data(), e.data.size()) !=
                static_cast<la_ssize_t>(e.data.size()))
            r = ARCHIVE_FATAL;
        archive_entry_free(entry);
    }
    // Closing writes the index at the end of zip and 7z files, so a failure here spoils the
    // archive even when every entry went in.
    if (archive_write_close(a) != ARCHIVE_OK) r = ARCHIVE_FATAL;
    archive_write_free(a);
    setlocale(LC_CTYPE, savedLocale.c_str());
    return r == ARCHIVE_OK;
}

}  // namespace sevenzip_test
