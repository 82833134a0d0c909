/*
 * Writes tar archives with libarchive from TarMember descriptions, one header per member with
 * fields set by kind. Data follows only for files with content and for a sparse member's last
 * byte. Utf8Locale switches this thread's locale for the duration of the write. File helpers read
 * and write whole files, and tree_snapshot flattens a folder into a sorted map for comparisons.
 */
#include "tar_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <quorin/text.h>

namespace quorin::test {

namespace {

// libarchive converts names from the locale's character set into a pax
// header's UTF-8: a UTF-8 locale on this thread while writing.
class Utf8Locale {
public:
    // If newlocale fails, utf8_ is null and the thread keeps its current locale.
    explicit Utf8Locale(bool wanted) : utf8_(wanted ? newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0)) : locale_t(0)) {
        // uselocale changes only this thread and returns the locale to restore.
        if (utf8_) previous_ = uselocale(utf8_);
    }
    // The previous locale is put back before freeing, because a locale still in use must not be
    // freed.
    ~Utf8Locale() {
        if (!utf8_) return;
        uselocale(previous_);
        freelocale(utf8_);
    }

private:
    locale_t utf8_;
    locale_t previous_ = locale_t(0);
};

}  // namespace

void write_tar_package(const std::filesystem::path& path, const std::vector<TarMember>& members, bool gzip,
                       TarFormat format) {
    // A name that is not UTF-8 goes into the pax header as bytes, as the
    // "C" locale writes it.
    bool all_utf8 = true;
    // A single name that is not UTF-8 keeps the whole archive in the current locale.
    for (const TarMember& m : members) all_utf8 = all_utf8 && is_valid_utf8(m.name);
    Utf8Locale utf8(all_utf8);
    archive* a = archive_write_new();
    if (format == TarFormat::pax)
        archive_write_set_format_pax(a);
    else
        archive_write_set_format_ustar(a);
    if (gzip) archive_write_add_filter_gzip(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("tar open");
    for (const TarMember& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.mode);
        // Every member starts at size 0, so links, devices, fifos and folders carry no data. File
        // and Sparse set their own sizes below.
        archive_entry_set_size(e, 0);
        switch (m.kind) {
        case TarMember::Kind::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
            break;
        case TarMember::Kind::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link.c_str());
            break;
        case TarMember::Kind::Hardlink:
            // A regular type plus a hardlink target; no data is written for it.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.link.c_str());
            break;
        case TarMember::Kind::CharDevice:
            archive_entry_set_filetype(e, AE_IFCHR);
            archive_entry_set_rdev(e, makedev(1, 3));
            break;
        case TarMember::Kind::Fifo:
            archive_entry_set_filetype(e, AE_IFIFO);
            break;
        case TarMember::Kind::Folder:
            archive_entry_set_filetype(e, AE_IFDIR);
            break;
        case TarMember::Kind::Sparse:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.size));
            // One byte of data at the very end; the rest is a hole.
            archive_entry_sparse_add_entry(e, static_cast<la_int64_t>(m.size - 1), 1);
            break;
        }
        // A warning for a name that is not UTF-8: pax then keeps its bytes.
        int written = archive_write_header(a, e);
        // ARCHIVE_WARN counts as written; any other failure throws with libarchive's message.
        if (written != ARCHIVE_OK && written != ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
        // The byte count matches the size in the header set above.
        if (m.kind == TarMember::Kind::File && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        // The single data byte that the sparse map above announces.
        if (m.kind == TarMember::Kind::Sparse) archive_write_data(a, "x", 1);
        archive_entry_free(e);
    }
    // Closing writes the archive's end and flushes the gzip filter; free then releases the handle.
    archive_write_close(a);
    archive_write_free(a);
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string.
    out << in.rdbuf();
    return out.str();
}

void write_whole_file(const std::filesystem::path& path, const std::string& content) {
    // Parent folders are created first, and any existing file is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        auto rel = std::filesystem::relative(it->path(), root).string();
        // symlink_status does not follow links, so a link is recorded as a link.
        auto status = it->symlink_status();
        // "L" plus target, "D", "F" plus content, or "?" for other types such as fifos and
        // devices. Keys are paths relative to root, like "a/b.txt".
        if (std::filesystem::is_symlink(status))
            tree[rel] = "L" + std::filesystem::read_symlink(it->path()).string();
        else if (std::filesystem::is_directory(status))
            tree[rel] = "D";
        else if (std::filesystem::is_regular_file(status))
            tree[rel] = "F" + read_whole_file(it->path());
        else
            tree[rel] = "?";
    }
    return tree;
}

}  // namespace quorin::test
