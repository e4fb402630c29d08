/*
 * Reads, edits and writes the table of URLs that a JPX file keeps for data held elsewhere, and
 * turns "file" URLs into local names. read_dtbl_box fills urls from a box, or add_url and
 * add_file_url build it up, and save_box writes it out. Callers count entries from 1, so entry idx
 * lives in urls[idx - 1]. Local names are worked out on first request and kept in file_names,
 * which may be shorter than urls and must drop a name whenever its URL changes.
 */
#include "orr/jp2/jp2_data_references.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

const char* const kBadUrlBoxes =
    "Malformed data reference box (dtbl).  Unable to read sufficient correctly formatted data entry URL boxes.";

// Reads the rest of an open box of declared length; the text grows with the
// bytes that arrive, never by the declared length alone.
bool read_rest(jp2_input_box& box, std::string& text)
{
    // A negative count would skip the loop and pass as success, so read_dtbl_box refuses such a
    // box before it calls here.
    std::int64_t left = box.bytes_left();
    std::uint8_t chunk[4096];
    while (left > 0) {
        const int n = box.read(chunk, static_cast<int>(std::min<std::int64_t>(left, sizeof(chunk))));
        if (n <= 0)
            return false;
        text.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        left -= n;
    }
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// True when the URL starts with a scheme of two characters or more (a single
// letter before ':' is a drive letter).
bool has_scheme(const std::string& url, std::size_t& scheme_length)
{
    std::size_t i = 0;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                              url[i] == '.'))
        ++i;
    scheme_length = i;
    return i >= 2 && i < url.size() && url[i] == ':' && std::isalpha(static_cast<unsigned char>(url[0]));
}

} // namespace

void j2_data_references::read_dtbl_box(jp2_input_box& box)
{
    // Names can go even if the box proves to be of another type and urls stays, since get_file_url
    // rebuilds them. Pointers it returned earlier end here.
    file_names.clear();
    if (box.get_box_type() != jp2_box_type("dtbl")) {
        box.close();
        return;
    }
    std::uint16_t ndr = 0;
    if (!box.read(ndr))
        ord_jp2_error("Malformed data reference box (dtbl) found in JPX data source.  Not all fields were present.");
    urls.clear();
    jp2_input_box sub;
    for (int i = 0; i < ndr; ++i) {
        std::uint32_t vers_flag = 0;
        // The box must be open before its type and length mean anything, and the 32-bit version
        // and flags word has to be consumed here so that it does not end up in the location text.
        if (!sub.open(&box) || sub.get_box_type() != jp2_box_type("url ") || sub.bytes_left() < 0 ||
            !sub.read(vers_flag))
            ord_jp2_error(kBadUrlBoxes);
        std::string location;
        if (!read_rest(sub, location))
            ord_jp2_error(kBadUrlBoxes);
        urls.push_back(std::move(location));
        sub.close();
    }
    if (box.bytes_left() > 0)
        ord_jp2_error("Malformed data reference box (dtbl).  Box appears to contain additional content beyond the "
                      "declared number of data entry URL boxes.");
    box.close();
}

int jp2_data_references::get_num_urls() const
{
    return state_ ? static_cast<int>(state_->urls.size()) : 0;
}

const char* jp2_data_references::get_url(int idx) const
{
    // The count itself is a valid index because entries start at 1. The pointer returned belongs
    // to the table's own string, so a later add_url or read_dtbl_box can invalidate it.
    if (!state_ || idx < 0 || idx > get_num_urls())
        return nullptr;
    return idx == 0 ? "" : state_->urls[idx - 1].c_str();
}

const char* jp2_data_references::get_file_url(int idx)
{
    if (!state_ || idx < 1 || idx > get_num_urls())
        return nullptr;
    j2_data_references& refs = *state_;
    // Growing the vector moves the unique_ptrs but not the strings they own, so names returned
    // earlier stay valid.
    if (refs.file_names.size() < refs.urls.size())
        refs.file_names.resize(refs.urls.size());
    std::unique_ptr<std::string>& slot = refs.file_names[idx - 1];
    if (slot)
        return slot->c_str();

    // The location text ends at its first NUL, as C text.
    const std::string url = refs.urls[idx - 1].c_str();
    std::string name;
    const std::size_t marker = url.find(":///");
    if (marker != std::string::npos) {
        if (marker != 4 || strncasecmp(url.c_str(), "file", 4) != 0)
            return nullptr;
        const std::string rest = url.substr(marker + 4);
        const bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
                           (rest[2] == '/' || rest[2] == '\\');
        // The third slash of the marker is the root of an absolute path and is put back: "a/b"
        // becomes "/a/b". Names starting with a dot ("./a") or a drive ("C:/a") stand as they are.
        name = (!rest.empty() && rest[0] == '.') || drive ? rest : "/" + rest;
    } else {
        std::size_t scheme_length = 0;
        if (has_scheme(url, scheme_length) && !(scheme_length == 4 && strncasecmp(url.c_str(), "file", 4) == 0))
            return nullptr; // another scheme: nothing that names a local file
        name = url;
    }
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        int hi = 0, lo = 0;
        // "%20" gives 2 * 16 + 0 = 32, a space. The bound makes sure both digits exist; an
        // incomplete or non-hex sequence such as "%4" at the end or "%zz" is copied unchanged.
        if (name[i] == '%' && i + 2 < name.size() && (hi = hex_value(name[i + 1])) >= 0 &&
            (lo = hex_value(name[i + 2])) >= 0) {
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else
            decoded.push_back(name[i]);
    }
    slot = std::make_unique<std::string>(std::move(decoded));
    return slot->c_str();
}

void j2_data_references::save_box(jp2_output_box* dtbl)
{
    if (dtbl->get_box_type() != jp2_box_type("dtbl"))
        ord_jp2_error("Current implementation of `j2_data_references::save_box' can only write JPX formatted data "
                      "reference boxes -- i.e., those with box type `dtbl' rather than `dref'.  However, the "
                      "implementation can easily be expanded.");
    // The count fits 16 bits: add_url refuses indices above 65535, and a table that was read had a
    // 16-bit count.
    dtbl->write(static_cast<std::uint16_t>(urls.size()));
    jp2_output_box url;
    for (const std::string& u : urls) {
        url.open(dtbl, jp2_box_type("url "));
        url.write(std::uint32_t(0));
        // The text up to its first NUL, with that NUL.
        const char* text = u.c_str();
        url.write(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(std::strlen(text)) + 1);
        url.close();
    }
    dtbl->close();
}

int jp2_data_references::find_url(const char* url) const
{
    if (!state_ || url == nullptr)
        return 0;
    for (std::size_t i = 0; i < state_->urls.size(); ++i)
        if (state_->urls[i] == url)
            return static_cast<int>(i) + 1;
    return 0;
}

int jp2_data_references::add_url(const char* url, int idx)
{
    // A null URL is accepted with an explicit index, where it stores an empty entry.
    if (!state_ || (url == nullptr && idx == 0))
        return 0;
    const std::string text = url ? url : "";
    if (idx == 0) {
        if (const int found = find_url(text.c_str()))
            return found;
        idx = static_cast<int>(state_->urls.size()) + 1;
    }
    if (idx <= 0)
        return 0;
    if (idx > 65535)
        ord_jp2_error("Trying to add too many URL's to the `jp2_data_references' object.  At most 2^16 - 1 URL's may "
                      "be stored by the data references box.");
    j2_data_references& refs = *state_;
    if (idx <= static_cast<int>(refs.urls.size())) {
        refs.urls[idx - 1] = text;
        // The cached name was made from the old URL; get_file_url would go on returning it if it
        // were kept.
        if (static_cast<std::size_t>(idx) <= refs.file_names.size())
            refs.file_names[idx - 1].reset();
        return idx;
    }
    // Skipped entries become empty strings: index 5 on a table of 2 leaves 3 and 4 empty.
    // file_names is not resized here because get_file_url does that when needed.
    refs.urls.resize(idx);
    refs.urls[idx - 1] = text;
    return idx;
}

int jp2_data_references::add_file_url(const char* path, int idx)
{
    if (!state_ || path == nullptr)
        return 0;
    std::string p = path;
    std::string url = "file:///";
    const bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                       (p[2] == '/' || p[2] == '\\');
    if (!p.empty() && (p[0] == '/' || p[0] == '\\'))
        p.erase(0, 1);
    else if (!drive && !(!p.empty() && p[0] == '.'))
        url += "./";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : p) {
        // The loop variable is unsigned so that bytes above 0x7E compare as large values and get
        // escaped, as 0xE9 becomes "%E9". The percent sign is escaped too, or decoding would alter
        // names that contain one.
        if (c < '!' || c > '~' || std::strchr("<>\"#%{}|\\^[]`", c) != nullptr) {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        } else
            url += static_cast<char>(c);
    }
    return add_url(url.c_str(), idx);
}
