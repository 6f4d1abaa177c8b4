// Forward-only XML tokenizer and the escaping rules of workbook text.
#include "processing/xlsx/xml.h"

#include <stdexcept>

namespace kalvido::xlsx {
namespace {

// The four whitespace characters of XML.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Callers pass the start of the token being read, not the spot where reading failed.
[[noreturn]] void malformed(size_t offset) {
    throw std::runtime_error("повреждённый XML (позиция " + std::to_string(offset) + ")");
}

// -1 for a non-hex character lets callers reject the escape or reference.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of a "_xHHHH_" escape starting at text[i], or 0.
bool is_ooxml_escape_at(std::string_view text, size_t i) {
    // All seven characters must fit within text. Digits of either case pass, so "_x000D_" and
    // "_x000d_" match, while "_x00D_" and "_x000G_" do not.
    if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') {
        return false;
    }
    for (size_t k = i + 2; k < i + 6; ++k) {
        if (hex_value(text[k]) < 0) return false;
    }
    return true;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is invalid.
size_t decode_utf8(std::string_view text, size_t i, uint32_t& code_point) {
    // Rejects a bad lead byte, a truncated sequence, a non-continuation byte, overlong forms,
    // values above 0x10FFFF and surrogates. E2 82 AC gives 0x20AC with length 3. C0 80 would give
    // 0, which is below 0x80 for two bytes, so the result is 0.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by sequence length: the smallest value each length may encode.
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    code_point = value;
    return length;
}

bool xml_can_carry(uint32_t c) {
    // Other control characters, and U+FFFE and U+FFFF, cannot be written as characters, so callers
    // escape them.
    if (c < 0x20) return c == 0x09 || c == 0x0A;  // CR is escaped so that it survives parsing
    return c != 0xFFFE && c != 0xFFFF;
}

// Always four uppercase hex digits. 0x01 gives "_x0001_". It is called only for values that
// xml_can_carry refuses, which all fit in four digits.
void append_ooxml_escape(std::string& out, uint32_t c) {
    static const char digits[] = "0123456789ABCDEF";
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
    out += '_';
}

}  // namespace

// Returns false once pos_ reaches the end. Otherwise it fills the token and moves pos_ past it.
// begin and end are offsets into the scanned text, and name, attrs and text are views into it, so
// they stay valid only while that text lives.
bool XmlScanner::next(XmlToken& token) {
    const size_t n = xml_.size();
    if (pos_ >= n) return false;
    const char* const p = xml_.data();
    token.begin = pos_;
    token.name = {};
    token.attrs = {};
    // A text token runs up to the next '<', with entities left undecoded.
    if (p[pos_] != '<') {
        // Text between tags is short in a sheet: a plain loop beats a library search.
        size_t stop = pos_ + 1;
        while (stop < n && p[stop] != '<') ++stop;
        token.kind = XmlToken::Kind::Text;
        token.text = std::string_view(p + pos_, stop - pos_);
        token.end = pos_ = stop;
        return true;
    }
    token.text = {};
    // A '<' at the very end gives '\0', and next_tag then finds no name and throws.
    const char second = pos_ + 1 < n ? p[pos_ + 1] : '\0';
    if (second == '!' || second == '?') {
        next_declaration(token, second);
    } else {
        next_tag(token, second == '/');
    }
    return true;
}

// Comments and processing instructions, including the XML declaration, become Other tokens. CDATA
// becomes a CData token whose text is its raw content. A missing terminator throws.
void XmlScanner::next_declaration(XmlToken& token, char second) {
    // Position of the terminator at or after from; throws when it is absent.
    const auto ends_with = [&](std::string_view terminator, size_t from) {
        const size_t found = xml_.find(terminator, from);
        if (found == std::string_view::npos) malformed(pos_);
        return found;
    };
    token.kind = XmlToken::Kind::Other;
    if (xml_.compare(pos_, 4, "<!--") == 0) {
        token.end = pos_ = ends_with("-->", pos_ + 4) + 3;
    } else if (xml_.compare(pos_, 9, "<![CDATA[") == 0) {
        const size_t close = ends_with("]]>", pos_ + 9);
        token.kind = XmlToken::Kind::CData;
        token.text = xml_.substr(pos_ + 9, close - pos_ - 9);
        token.end = pos_ = close + 3;
    } else if (second == '?') {
        token.end = pos_ = ends_with("?>", pos_ + 2) + 2;
    } else {
        // Workbook parts never carry a document type; one could declare entities that
        // other readers expand, so it is refused rather than skipped.
        malformed(pos_);
    }
}

// Bit 1 marks the characters that end a name (whitespace, '>' and '/'). Bit 2 marks '>' and the
// quotes. For <c r="A1" t="s"> the name is "c" and attrs is ` r="A1" t="s"`.
void XmlScanner::next_tag(XmlToken& token, bool closing) {
    const size_t n = xml_.size();
    const char* const p = xml_.data();
    // One table lookup per character instead of a chain of comparisons: a sheet is almost
    // all tags, and this loop is most of the time its scan takes.
    static constexpr auto classes = [] {
        struct Table {
            unsigned char of[256] = {};
        } table;
        for (const char c : {' ', '\t', '\n', '\r', '>', '/'})
            table.of[static_cast<unsigned char>(c)] |= 1;
        for (const char c : {'>', '"', '\''}) table.of[static_cast<unsigned char>(c)] |= 2;
        return table;
    }();
    const auto is = [&](size_t at, unsigned char mask) {
        return (classes.of[static_cast<unsigned char>(p[at])] & mask) != 0;
    };
    // A closing tag's name starts after "</".
    size_t i = pos_ + (closing ? 2 : 1);
    const size_t name_begin = i;
    while (i < n && !is(i, 1)) ++i;
    // An empty name, as in "<>" or "< c", or a tag cut off by the end of the text, throws.
    if (i == name_begin || i >= n) malformed(pos_);
    token.name = std::string_view(p + name_begin, i - name_begin);
    const size_t attrs_begin = i;
    while (true) {
        while (i < n && !is(i, 2)) ++i;
        if (i >= n) malformed(pos_);
        const char c = p[i];
        if (c == '>') break;
        ++i;  // past the quoted value, which is short: a plain loop
        while (i < n && p[i] != c) ++i;
        if (i >= n) malformed(pos_);
        ++i;
    }
    size_t attrs_end = i;
    if (closing) {
        token.kind = XmlToken::Kind::End;
    } else if (attrs_end > attrs_begin && p[attrs_end - 1] == '/') {
        token.kind = XmlToken::Kind::EmptyElement;
        --attrs_end;
    } else {
        token.kind = XmlToken::Kind::Start;
    }
    token.attrs = std::string_view(p + attrs_begin, attrs_end - attrs_begin);
    // Markup that merely looks like a tag must not pass: a splice into it would change
    // how the rest of the text reads.
    const bool attrs_ok =
        closing ? token.attrs.find_first_not_of(" \t\r\n") == std::string_view::npos
                : for_each_attribute(token.attrs, [](std::string_view, std::string_view) {});
    if (!attrs_ok) malformed(pos_);
    token.end = pos_ = i + 1;
}

// The prefix keeps its colon: "x:c" gives "x:". An unprefixed name gives an empty view.
std::string_view prefix_of(std::string_view qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon + 1);
}

// Returns the raw value, still escaped. The name must match exactly, prefix included. For example,
// asking ` r="A1" t="s"` for "t" gives "s". Broken syntax ends the search with nothing.
std::optional<std::string_view> attribute(std::string_view attrs, std::string_view name) {
    size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && is_space(attrs[i])) ++i;
        const size_t name_begin = i;
        while (i < attrs.size() && attrs[i] != '=' && !is_space(attrs[i])) ++i;
        const std::string_view found = attrs.substr(name_begin, i - name_begin);
        while (i < attrs.size() && is_space(attrs[i])) ++i;
        if (i >= attrs.size() || attrs[i] != '=') return std::nullopt;
        ++i;
        while (i < attrs.size() && is_space(attrs[i])) ++i;
        if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) return std::nullopt;
        const char quote = attrs[i++];
        const size_t value_begin = i;
        const size_t value_end = attrs.find(quote, i);
        if (value_end == std::string_view::npos) return std::nullopt;
        if (found == name) return attrs.substr(value_begin, value_end - value_begin);
        i = value_end + 1;
    }
    return std::nullopt;
}

// Encodes one code point. 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Applies XML end-of-line handling: CR LF and a lone CR both become LF, so "a\r\nb\rc" gives
// "a\nb\nc".
void append_normalized(std::string& out, std::string_view raw) {
    size_t i = 0;
    while (i < raw.size()) {
        const size_t cr = raw.find('\r', i);
        if (cr == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, cr - i));
        out += '\n';
        i = cr + 1;
        if (i < raw.size() && raw[i] == '\n') ++i;
    }
}

// Line ends are normalized before entities are decoded, so a CR written as "&#13;" survives as a
// CR.
void append_xml_text(std::string& out, std::string_view raw) {
    if (raw.find('\r') == std::string_view::npos) {
        append_unescaped(out, raw);
        return;
    }
    std::string normalized;
    append_normalized(normalized, raw);
    append_unescaped(out, normalized);
}

// Decodes the five predefined entities and numeric references. An unknown or invalid reference is
// copied verbatim, and a '&' with no later ';' is copied together with the rest of the text.
void append_unescaped(std::string& out, std::string_view raw) {
    size_t i = 0;
    while (i < raw.size()) {
        const size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, amp - i));
        const size_t semi = raw.find(';', amp);
        if (semi == std::string_view::npos) {
            out.append(raw.substr(amp));
            return;
        }
        const std::string_view entity = raw.substr(amp + 1, semi - amp - 1);
        if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "amp") {
            out += '&';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() > 1 && entity[0] == '#') {
            // "&#x41;" gives 'A'. "&#;" and "&#x;" have no digits and are kept verbatim.
            uint32_t value = 0;
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            bool ok = entity.size() > (hex ? 2u : 1u);
            for (size_t k = hex ? 2 : 1; ok && k < entity.size(); ++k) {
                const int digit =
                    hex ? hex_value(entity[k])
                        : (entity[k] >= '0' && entity[k] <= '9' ? entity[k] - '0' : -1);
                // The bound is checked before each step, so the value can grow at most one digit
                // past 0x10FFFF and never overflows.
                if (digit < 0 || value > 0x10FFFF) {
                    ok = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            }
            if (ok && value <= 0x10FFFF) {
                append_utf8(out, value);
            } else {
                out.append(raw.substr(amp, semi - amp + 1));
            }
        } else {
            out.append(raw.substr(amp, semi - amp + 1));
        }
        i = semi + 1;
    }
}

// Text without "_x" is returned unchanged. Otherwise "_x000D_" gives a CR, and "_x005F_" gives the
// '_' that escape_cell_text uses to protect a literal escape.
std::string decode_ooxml_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (is_ooxml_escape_at(text, i)) {
            uint32_t value = 0;
            for (size_t k = i + 2; k < i + 6; ++k) {
                value = value * 16 + static_cast<uint32_t>(hex_value(text[k]));
            }
            append_utf8(out, value);
            i += 7;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Each invalid UTF-8 byte becomes one U+FFFD. The underscore test comes first, so "a_x0041_b" is
// written as "a_x005F_x0041_b" and decodes back to "a_x0041_b". Quotes are not escaped, since
// element text needs no escaping for them.
std::string escape_cell_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    while (i < text.size()) {
        uint32_t c = 0;
        const size_t length = decode_utf8(text, i, c);
        if (length == 0) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        if (c == '_' && is_ooxml_escape_at(text, i)) {
            // A literal "_xHHHH_" would be read back as an escape: escape its underscore.
            out += "_x005F_";
        } else if (!xml_can_carry(c)) {
            append_ooxml_escape(out, c);
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Works byte by byte with no UTF-8 checks. '"' is escaped but the apostrophe is not, so values
// built with it belong in double-quoted attributes.
std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kalvido::xlsx
