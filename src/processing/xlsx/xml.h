// A small forward-only XML tokenizer and the text escaping rules of workbook parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvido::xlsx {

// One piece of markup. Offsets index the scanned text; `end` is one past the closing '>'.
struct XmlToken {
    enum class Kind { Start, End, EmptyElement, Text, CData, Other };
    Kind kind = Kind::Other;
    size_t begin = 0;
    size_t end = 0;
    std::string_view name;   // qualified name of Start, End and EmptyElement
    std::string_view attrs;  // everything between the name and '>' or "/>"
    std::string_view text;   // raw content of Text and CData
};

// Walks a well-formed document token by token; throws std::runtime_error on markup
// that is cut off or malformed, and on a document type declaration.
class XmlScanner {
public:
    explicit XmlScanner(std::string_view xml) : xml_(xml) {}
    // False at the end of the text.
    bool next(XmlToken& token);
    size_t position() const { return pos_; }
    // Goes on from an offset that a caller has read up to by other means.
    void seek(size_t offset) { pos_ = offset; }

private:
    void next_declaration(XmlToken& token, char second);  // comments, CDATA, <?...?>
    void next_tag(XmlToken& token, bool closing);
    std::string_view xml_;
    size_t pos_ = 0;
};

inline std::string_view local_name(std::string_view qualified) {
    for (size_t i = 0; i < qualified.size(); ++i) {
        if (qualified[i] == ':') return qualified.substr(i + 1);
    }
    return qualified;
}
std::string_view prefix_of(std::string_view qualified);  // "x:" or ""

// The raw value of an unqualified attribute, entities still encoded.
std::optional<std::string_view> attribute(std::string_view attrs, std::string_view name);

// Calls visit(name, raw value) for each attribute, in order; false when the attributes
// are not well-formed (a name without "=" and a quoted value, or text after the last).
template <typename Visit>
bool for_each_attribute(std::string_view attrs, Visit visit) {
    const char* const p = attrs.data();
    const size_t n = attrs.size();
    size_t i = 0;
    // Most characters are above the space: one comparison settles them.
    const auto space = [](char c) {
        return static_cast<unsigned char>(c) <= ' ' &&
               (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    };
    while (i < n) {
        const size_t before = i;
        while (i < n && space(p[i])) ++i;
        if (i >= n) return true;
        if (i == before) return false;  // attributes are separated by white space
        const size_t name_begin = i;
        while (i < n && p[i] != '=' && !space(p[i]) && p[i] != '"' && p[i] != '\'') ++i;
        const std::string_view name(p + name_begin, i - name_begin);
        while (i < n && space(p[i])) ++i;
        if (name.empty() || i >= n || p[i] != '=') return false;
        ++i;
        while (i < n && space(p[i])) ++i;
        if (i >= n || (p[i] != '"' && p[i] != '\'')) return false;
        const char quote = p[i++];
        const size_t value_begin = i;
        while (i < n && p[i] != quote && p[i] != '<') ++i;
        if (i >= n || p[i] == '<') return false;
        visit(name, std::string_view(p + value_begin, i - value_begin));
        ++i;
    }
    return true;
}

// Decodes the five named entities and character references, appending to out. Other
// entity names stay as they are written: nothing is ever expanded or fetched.
void append_unescaped(std::string& out, std::string_view raw);
// Appends raw text with its line ends as an XML reader sees them: CR LF and a lone CR
// become LF. Applies to CDATA as well; a CR written as "&#13;" is not raw and stays.
void append_normalized(std::string& out, std::string_view raw);
// Element content as a reader sees it: line ends normalized, then entities decoded.
void append_xml_text(std::string& out, std::string_view raw);
// Turns the OOXML "_xHHHH_" escapes of cell text back into characters.
std::string decode_ooxml_escapes(std::string_view text);

// Escapes text for element content: markup characters as entities; characters that XML
// cannot carry, CR, and a literal "_xHHHH_" as OOXML "_xHHHH_" escapes; invalid UTF-8
// bytes become U+FFFD.
std::string escape_cell_text(std::string_view text);
// Escapes text for an attribute value or plain element content (no OOXML escapes).
std::string escape_xml(std::string_view text);

void append_utf8(std::string& out, uint32_t code_point);

}  // namespace kalvido::xlsx
