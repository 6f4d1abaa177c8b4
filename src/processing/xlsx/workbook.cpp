// Workbook-level parts: relationships, active sheet, date system, stylesheet, new workbook.
#include "processing/xlsx/workbook.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <pugixml.hpp>

#include "processing/xlsx/sheet.h"
#include "processing/xlsx/xml.h"

namespace kalvido::xlsx {
namespace {

// Default namespace given to the root of each stylesheet and workbook part that this file writes
// from scratch.
constexpr const char* MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Bound to the r: prefix in a new workbook, so that its sheet's r:id is read as a relationship id.
constexpr const char* REL_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Default namespace of every relationships part created here.
constexpr const char* PACKAGE_REL_NS =
    "http://schemas.openxmlformats.org/package/2006/relationships";
// Type of the relationship that add_styles_part appends; of_type later finds it by its "/styles"
// ending.
constexpr const char* STYLES_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
// Content type that add_styles_part registers for a new styles part in [Content_Types].xml.
constexpr const char* STYLES_CONTENT_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";

// Beyond the defaults, the declaration, processing instructions, comments and doctype are kept as
// nodes. A part written back keeps its comments and instructions, and load can see a doctype in
// order to refuse it.
constexpr unsigned PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_pi |
                                 pugi::parse_comments | pugi::parse_doctype;

// Strips a namespace prefix: "x:sheet" gives "sheet", and an unprefixed name comes back as it is.
// Only the first colon counts.
const char* local(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}

// Matches elements by local name, so a part that binds the main namespace to any prefix reads the
// same. Text, comments and other node kinds never match.
bool is_named(const pugi::xml_node& node, const char* name) {
    return node.type() == pugi::node_element && std::strcmp(local(node.name()), name) == 0;
}

// Returns the first matching child only, or a null node. pugixml's attribute and child lookups on
// a null node give empty results, so callers can chain through optional elements without checks.
pugi::xml_node child_named(const pugi::xml_node& parent, const char* name) {
    for (auto node : parent.children()) {
        if (is_named(node, name)) return node;
    }
    return {};
}

// The prefix with its colon, such as "x:" for "x:styleSheet", or empty. New children get it so
// that they land in their parent's namespace.
std::string prefix(const pugi::xml_node& node) {
    return std::string(prefix_of(node.name()));
}

// Parses with PARSE_FLAGS and throws std::runtime_error naming the part and pugixml's error
// description.
void load(pugi::xml_document& document, std::string_view xml, const std::string& part) {
    const auto result =
        document.load_buffer(xml.data(), xml.size(), PARSE_FLAGS, pugi::encoding_auto);
    if (!result) {
        throw std::runtime_error("часть книги " + part + " повреждена: " + result.description());
    }
    // A document type could declare entities that other readers expand; packages never
    // carry one.
    for (auto node : document.children()) {
        // Only top-level children are checked, because a document type can appear only there.
        if (node.type() == pugi::node_doctype) {
            throw std::runtime_error("часть книги " + part + " содержит DTD");
        }
    }
}

// The part's text without its declaration, which callers write themselves.
std::string to_text(pugi::xml_document& document) {
    // The next sibling is taken before the node is removed, since a removed node no longer leads
    // to the rest of the document.
    for (auto node = document.first_child(); node;) {
        const auto next = node.next_sibling();
        if (node.type() == pugi::node_declaration) document.remove_child(node);
        node = next;
    }
    std::ostringstream out;
    // format_raw adds no indentation or line breaks, so whitespace inside text nodes comes back
    // unchanged.
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "xl/workbook.xml" gives "xl/". A name with no slash, such as the "" used for the package root,
// gives "".
std::string folder_of(std::string_view part) {
    const size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and "" gives "_rels/.rels", which holds
// the package's own relationships.
std::string rels_part_of(std::string_view part) {
    const size_t slash = part.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
    return folder_of(part) + "_rels/" + std::string(name) + ".rels";
}

// "%2E%2E" gives "..". A '%' not followed by two hex digits is copied as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Two hex digits parsed in base 16 give 0..255, and the cast keeps that byte.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The part a relationship target names, relative to the folder of its source part; nothing
// for a target outside the package (another scheme, or above its root).
std::optional<std::string> resolve(std::string_view source_part, std::string_view raw_target) {
    // Decoded first, so that an encoded ".." or "/" cannot slip past the checks.
    const std::string target = percent_decoded(raw_target);
    // A colon before any slash marks a scheme such as "http:". A colon after a slash is only part
    // of a path.
    const size_t colon = target.find(':');
    if (colon != std::string::npos && target.substr(0, colon).find('/') == std::string::npos) {
        return std::nullopt;
    }
    if (target.find('\\') != std::string::npos) return std::nullopt;
    // A leading '/' counts from the package root; anything else counts from the source's folder.
    // For example, "xl/workbook.xml" with target "worksheets/sheet1.xml" joins to
    // "xl/worksheets/sheet1.xml".
    const std::string joined = !target.empty() && target.front() == '/'
                                   ? target.substr(1)
                                   : folder_of(source_part) + target;
    std::vector<std::string> pieces;
    size_t start = 0;
    // The `<=` and the clamp to size let the piece after the last slash, or the whole string when
    // there is no slash, be handled too.
    while (start <= joined.size()) {
        const size_t slash = std::min(joined.find('/', start), joined.size());
        const std::string piece = joined.substr(start, slash - start);
        // ".." drops the previous piece. For "xl/" + "../../x", the first ".." empties the list,
        // and the second one climbs above the root and yields nothing.
        if (piece == "..") {
            if (pieces.empty()) return std::nullopt;
            pieces.pop_back();
        } else if (!piece.empty() && piece != ".") {
            pieces.push_back(piece);
        }
        start = slash + 1;
    }
    std::string out;
    // Pieces are rejoined without a leading slash, the form in which Package names its parts.
    for (const auto& piece : pieces) out += (out.empty() ? "" : "/") + piece;
    return out;
}

// part holds the resolved name, or "" when inside is false.
struct Relationship {
    std::string id;
    std::string type;
    std::string part;
    bool inside = true;  // false when the target lies outside the package
};

// Gives an empty list when the part has no relationships part. External-mode entries are skipped
// entirely. Internal entries whose target resolves outside the package are kept with inside false,
// which lets locate_parts refuse an out-of-package stylesheet instead of overlooking it.
std::vector<Relationship> relationships_of(const Package& package, std::string_view part) {
    const std::string rels = rels_part_of(part);
    if (!package.contains(rels)) return {};
    pugi::xml_document document;
    load(document, package.read(rels), rels);
    std::vector<Relationship> found;
    for (auto node : document.document_element().children()) {
        if (!is_named(node, "Relationship")) continue;
        if (std::strcmp(node.attribute("TargetMode").value(), "External") == 0) continue;
        const auto target = resolve(part, node.attribute("Target").value());
        found.push_back({node.attribute("Id").value(), node.attribute("Type").value(),
                         target.value_or(""), target.has_value()});
    }
    return found;
}

// Returns the first relationship in document order whose type ends in suffix. The callers'
// suffixes begin with '/', so a type that only ends in the same letters does not match.
const Relationship* of_type(const std::vector<Relationship>& all, std::string_view suffix) {
    for (const auto& relationship : all) {
        if (ends_with(relationship.type, suffix)) return &relationship;
    }
    return nullptr;
}

// The relationship id attribute of a <sheet>, whatever prefix its namespace has.
std::string relationship_id(const pugi::xml_node& sheet) {
    // An attribute counts only when it has a prefix and the local name "id"; a bare "id" is
    // ignored. The first such attribute wins.
    for (auto attr : sheet.attributes()) {
        const char* name = attr.name();
        if (std::strchr(name, ':') && std::strcmp(local(name), "id") == 0) return attr.value();
    }
    return {};
}

// Accepts the two XML Schema spellings of true. "0", "false" and a missing attribute (empty value)
// all give false.
bool is_true(const char* value) {
    return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0;
}

// Where a missing child of the stylesheet goes so that the schema's order holds.
pugi::xml_node insert_in_order(pugi::xml_node parent, const char* name, const std::string& p) {
    static const char* const order[] = {"numFmts",      "fonts",   "fills",      "borders",
                                        "cellStyleXfs", "cellXfs", "cellStyles", "dxfs",
                                        "tableStyles",  "colors",  "extLst"};
    const auto rank = [](const char* element) {
        for (size_t i = 0; i < std::size(order); ++i) {
            if (std::strcmp(order[i], element) == 0) return i;
        }
        return std::size(order);
    };
    const size_t wanted = rank(name);
    for (auto node : parent.children()) {
        if (node.type() == pugi::node_element && rank(local(node.name())) > wanted) {
            return parent.insert_child_before((p + name).c_str(), node);
        }
    }
    return parent.append_child((p + name).c_str());
}

// True only when every attribute of the node is in wanted with an equal value, the counts agree
// (so, with distinct names, the sets are equal), and the node has no children. An xf carrying an
// alignment or protection child is therefore never reused. "true" is accepted where "1" is wanted.
bool same_attributes(const pugi::xml_node& node,
                     const std::vector<std::pair<const char*, std::string>>& wanted) {
    size_t count = 0;
    for (auto attr : node.attributes()) {
        ++count;
        bool matched = false;
        for (const auto& [name, value] : wanted) {
            if (std::strcmp(attr.name(), name) != 0) continue;
            // Each wanted entry with this name overwrites matched, so with duplicate names in
            // wanted the last one decides.
            matched =
                value == attr.value() || (value == "1" && std::strcmp(attr.value(), "true") == 0);
        }
        if (!matched) return false;
    }
    return count == wanted.size() && !node.first_child();
}

// Custom number formats take ids from 164 up; Excel keeps them below this.
constexpr int MAX_FORMAT_ID = 65535;

// The highest number format id used anywhere in the stylesheet (conditional formats
// included), and at least 163, so that a new id clashes with none.
int highest_format_id(const pugi::xml_node& sheet) {
    // Starting at 163 makes the first new id 164. The XPath search covers every descendant, so
    // differential formats' numFmt ids count too.
    int highest = 163;
    for (const auto& found : sheet.select_nodes(".//*[@numFmtId]")) {
        const long long id = found.node().attribute("numFmtId").as_llong(0);
        // An id that does not parse counts as 0. Ids above MAX_FORMAT_ID are clamped, so the
        // result never exceeds it.
        if (id > highest) highest = static_cast<int>(std::min<long long>(id, MAX_FORMAT_ID));
    }
    return highest;
}

// Counts element children only, then creates or overwrites the count attribute.
void set_count(pugi::xml_node list) {
    size_t count = 0;
    for (auto node : list.children()) {
        if (node.type() == pugi::node_element) ++count;
    }
    auto attr = list.attribute("count");
    if (!attr) attr = list.append_attribute("count");
    attr.set_value(static_cast<unsigned long long>(count));
}

}  // namespace

// An empty code decides by built-in id ranges. Otherwise only the first section is scanned: quoted
// text, escaped characters and bracketed parts are skipped, and any d, m, y, h or s outside them
// means a date. "dd.mm.yyyy" is true at its first 'd'. "General", "#,##0.00", "\"day\" 0" and
// "[Red]0" are false. "[h]:mm" is true at the 'h', and "0;[h]" is false because the scan stops at
// ';'.
bool is_date_format(int id, std::string_view code) {
    // A workbook may give a built-in id a code of its own; then the code decides.
    if (code.empty()) {
        return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
               (id >= 50 && id <= 58);
    }
    bool quoted = false;
    bool bracket = false;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quoted) {
            // A quote opened by '"' lasts until the next '"'.
            quoted = c != '"';
        } else if (bracket) {
            if (c == ']') bracket = false;
            // Elapsed time, such as [h] or [mm], is a time format.
            else if (c == 'h' || c == 'H' || c == 's' || c == 'S') {
                if (i > 0 && code[i - 1] == '[') return true;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[') {
            bracket = true;
        } else if (c == '\\' || c == '_' || c == '*') {
            // Skipping one extra index keeps the following character, which may be a letter such
            // as 'd', from being taken for a date token.
            ++i;  // the next character is shown literally or as padding
        } else if (std::strchr("dDmMyYhHsS", c)) {
            return true;
        } else if (c == ';') {
            break;  // only the first section decides
        }
    }
    return false;
}

// The package's root relationships give the workbook part. When they name none, "xl/workbook.xml"
// is tried. The workbook's relationships then give the sheet, styles and shared strings, and the
// sheet's own relationships give its notes and tables.
WorkbookParts locate_parts(const Package& package) {
    WorkbookParts parts;
    const auto root = relationships_of(package, "");
    const auto* office = of_type(root, "/officeDocument");
    parts.workbook = office ? office->part : "xl/workbook.xml";
    if (!package.contains(parts.workbook)) {
        throw std::runtime_error("файл не является книгой Excel (нет части книги)");
    }
    pugi::xml_document workbook;
    load(workbook, package.read(parts.workbook), parts.workbook);
    const auto book = workbook.document_element();
    if (!is_named(book, "workbook")) throw std::runtime_error("файл не является книгой Excel");
    // A missing workbookPr yields a null node and an empty value, so the 1900 date system is
    // assumed.
    parts.date1904 = is_true(child_named(book, "workbookPr").attribute("date1904").value());

    const auto relationships = relationships_of(package, parts.workbook);
    // Looks up a <sheet>'s relationship by its prefixed id attribute. Null when no relationship
    // has that id.
    const auto part_of_sheet = [&](const pugi::xml_node& sheet) -> const Relationship* {
        const std::string id = relationship_id(sheet);
        for (const auto& relationship : relationships) {
            if (relationship.id == id) return &relationship;
        }
        return nullptr;
    };
    // Only relationships inside the package whose type ends in "/worksheet" qualify, so a
    // chartsheet, for example, is never chosen.
    const auto is_worksheet = [](const Relationship* relationship) {
        return relationship && relationship->inside && ends_with(relationship->type, "/worksheet");
    };
    std::vector<pugi::xml_node> sheets;
    for (auto node : child_named(book, "sheets").children()) {
        if (is_named(node, "sheet")) sheets.push_back(node);
    }
    const auto view = child_named(child_named(book, "bookViews"), "workbookView");
    // A missing bookViews or activeTab gives 0. For example, activeTab="2" in a book with two
    // sheets falls through to the first worksheet.
    const size_t active = view.attribute("activeTab").as_uint(0);
    const Relationship* chosen = nullptr;
    if (active < sheets.size() && is_worksheet(part_of_sheet(sheets[active]))) {
        chosen = part_of_sheet(sheets[active]);
    } else {
        for (const auto& sheet : sheets) {
            if (is_worksheet(part_of_sheet(sheet))) {
                chosen = part_of_sheet(sheet);
                break;
            }
        }
    }
    // Also refuses a worksheet relationship that names a part the package does not hold.
    if (!chosen || !package.contains(chosen->part)) {
        throw std::runtime_error("в книге нет листа для записи");
    }
    parts.sheet = chosen->part;
    // The stylesheet is optional. When there is no relationship, parts.styles stays empty, and
    // add_styles_part can create one.
    if (const auto* styles = of_type(relationships, "/styles")) {
        // Writing a stylesheet under a name outside the package, or under one the package
        // does not hold (an absolute target such as "/etc/passwd" resolves to such a name),
        // would put it where no reader looks: the new cells would name formats nobody finds.
        if (!styles->inside || !package.contains(styles->part)) {
            throw std::runtime_error("стили книги лежат вне книги");
        }
        parts.styles = styles->part;
    }
    // Unlike the stylesheet, shared strings that are outside the package or absent are left unused
    // without an error.
    if (const auto* strings = of_type(relationships, "/sharedStrings")) {
        if (strings->inside && package.contains(strings->part)) {
            parts.shared_strings = strings->part;
        }
    }
    // Related parts that lie outside the package or are absent are skipped. The first notes part
    // wins, and every table is collected in relationship order.
    for (const auto& related : relationships_of(package, parts.sheet)) {
        if (!related.inside || !package.contains(related.part)) continue;
        if (ends_with(related.type, "/comments") && parts.comments.empty()) {
            parts.comments = related.part;
        } else if (ends_with(related.type, "/table")) {
            parts.tables.push_back(related.part);
        }
    }
    return parts;
}

// With parts.styles empty, the function picks a free name, adds a workbook relationship and a
// content-type override, and then writes the part. With parts.styles already set, only the final
// write happens, replacing that part with the minimal stylesheet. create_workbook relies on this
// second path.
void add_styles_part(Package& package, WorkbookParts& parts) {
    if (parts.styles.empty()) {
        // The first of "styles.xml", "styles2.xml", "styles3.xml" and so on in the workbook's
        // folder that the package does not hold.
        std::string name = folder_of(parts.workbook) + "styles.xml";
        for (int n = 2; package.contains(name); ++n) {
            name = folder_of(parts.workbook) + "styles" + std::to_string(n) + ".xml";
        }
        parts.styles = name;
        const std::string rels = rels_part_of(parts.workbook);
        pugi::xml_document document;
        if (package.contains(rels)) {
            load(document, package.read(rels), rels);
        } else {
            document.append_child("Relationships").append_attribute("xmlns") = PACKAGE_REL_NS;
        }
        auto list = document.document_element();
        std::string id;
        // The lowest "rId<n>" that no existing entry uses. For example, with rId1 to rId3 taken,
        // the new id is rId4.
        for (int n = 1; id.empty(); ++n) {
            const std::string candidate = "rId" + std::to_string(n);
            bool taken = false;
            for (auto node : list.children()) {
                taken = taken || candidate == node.attribute("Id").value();
            }
            if (!taken) id = candidate;
        }
        auto relationship = list.append_child((prefix(list) + "Relationship").c_str());
        relationship.append_attribute("Id") = id.c_str();
        relationship.append_attribute("Type") = STYLES_TYPE;
        const std::string folder = folder_of(parts.workbook);
        // The target is relative to the workbook's folder: "xl/styles2.xml" with folder "xl/"
        // gives "styles2.xml", which resolve maps back to the full name.
        relationship.append_attribute("Target") = name.substr(folder.size()).c_str();
        package.write(rels, R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                            "\n" +
                                to_text(document));

        pugi::xml_document types;
        // [Content_Types].xml must parse, or load throws before anything is added to it.
        load(types, package.read("[Content_Types].xml"), "[Content_Types].xml");
        auto root = types.document_element();
        auto override_node = root.append_child((prefix(root) + "Override").c_str());
        // Content-type part names are absolute, so the leading '/' is restored here.
        override_node.append_attribute("PartName") = ("/" + name).c_str();
        override_node.append_attribute("ContentType") = STYLES_CONTENT_TYPE;
        package.write("[Content_Types].xml",
                      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      "\n" +
                          to_text(types));
    }
    package.write(
        parts.styles,
        std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    "\n<styleSheet xmlns=\"") +
            MAIN_NS +
            R"("><fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)");
}

// First the existing custom number formats are collected. Then a format id is found or added for
// the date and the money code, then a plain xf for each, and finally one date flag per xf. xml is
// filled only when something was added, so an unchanged stylesheet can be left as it is.
CellFormats ensure_cell_formats(std::string_view styles_xml, const std::string& date_format,
                                const std::string& money_format) {
    pugi::xml_document document;
    load(document, styles_xml, "styles");
    auto sheet = document.document_element();
    if (!is_named(sheet, "styleSheet")) throw std::runtime_error("повреждены стили книги");
    const std::string p = prefix(sheet);
    CellFormats result;

    // Number formats: an identical custom one, else a built-in one, else a new one.
    auto formats = child_named(sheet, "numFmts");
    // Maps id to code. A numFmt without a numeric id is keyed -1, and a repeated id keeps the
    // later code.
    std::map<int, std::string> codes;
    for (auto node : formats.children()) {
        if (!is_named(node, "numFmt")) continue;
        codes[node.attribute("numFmtId").as_int(-1)] = node.attribute("formatCode").value();
    }
    int highest = highest_format_id(sheet);
    // Prefers an existing custom format with the same code, which is the lowest such id because
    // the map is ordered. Next it uses the given built-in id, and otherwise it adds highest + 1.
    // Dates pass -1 and so are never built-in. Money "#,##0.00" may use id 4. For example, with a
    // highest id of 170, a new format gets 171.
    const auto format_id = [&](const std::string& code, int builtin) {
        for (const auto& [id, existing] : codes) {
            if (existing == code) return id;
        }
        // A workbook may give a built-in id a code of its own; then it is not ours to use.
        if (builtin >= 0 && codes.count(builtin) == 0) return builtin;
        if (highest >= MAX_FORMAT_ID)
            throw std::runtime_error("в стилях книги нет места для формата");
        // numFmts is created, in schema order, only when a new format is actually needed.
        if (!formats) {
            formats = insert_in_order(sheet, "numFmts", p);
        }
        auto node = formats.append_child((p + "numFmt").c_str());
        node.append_attribute("numFmtId") = ++highest;
        node.append_attribute("formatCode") = code.c_str();
        codes[highest] = code;
        set_count(formats);
        result.changed = true;
        return highest;
    };
    const int date_id = format_id(date_format, -1);
    const int money_id = format_id(money_format, money_format == "#,##0.00" ? 4 : -1);

    auto cell_formats = child_named(sheet, "cellXfs");
    // When cellXfs is created, a plain xf is placed at index 0 first, so the added formats land at
    // index 1 and up, and cells without an s attribute keep the default format.
    if (!cell_formats) {
        cell_formats = insert_in_order(sheet, "cellXfs", p);
        auto plain = cell_formats.append_child((p + "xf").c_str());
        for (const char* name : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) {
            plain.append_attribute(name) = 0;
        }
        set_count(cell_formats);
        result.changed = true;
    }
    // Indexes count only xf elements, the way a cell's s attribute indexes cellXfs. An exact match
    // is reused; otherwise a new xf is appended.
    const auto cell_format = [&](int format) {
        const std::vector<std::pair<const char*, std::string>> wanted = {
            {"numFmtId", std::to_string(format)},
            {"fontId", "0"},
            {"fillId", "0"},
            {"borderId", "0"},
            {"xfId", "0"},
            {"applyNumberFormat", "1"}};
        int index = 0;
        for (auto node : cell_formats.children()) {
            if (!is_named(node, "xf")) continue;
            if (same_attributes(node, wanted)) return index;
            ++index;
        }
        auto node = cell_formats.append_child((p + "xf").c_str());
        for (const auto& [name, value] : wanted) node.append_attribute(name) = value.c_str();
        set_count(cell_formats);
        result.changed = true;
        // After the loop, index equals the number of existing xfs, which is the position of the
        // one just appended.
        return index;
    };
    result.date = cell_format(date_id);
    result.money = cell_format(money_id);

    // One flag per xf in order, so date_styles[s] tells whether style s shows a date. The codes
    // include formats just added, and ids without a custom code fall back to the built-in ranges.
    for (auto node : cell_formats.children()) {
        if (!is_named(node, "xf")) continue;
        const int id = node.attribute("numFmtId").as_int(0);
        const auto code = codes.find(id);
        result.date_styles.push_back(
            is_date_format(id, code == codes.end() ? std::string_view() : code->second));
    }
    if (result.changed) {
        result.xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                     "\n" +
                     to_text(document);
    }
    return result;
}

// Writes fixed part names. Every header becomes a text cell of row 1, in order; with no headers
// the sheet has an empty sheetData.
Package create_workbook(const std::vector<std::string>& headers) {
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                    "\n";
    Package package = Package::create();
    package.write(
        "[Content_Types].xml",
        declaration +
            R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>)");
    package.write(
        "_rels/.rels",
        declaration + "<Relationships xmlns=\"" + PACKAGE_REL_NS +
            R"("><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
    package.write(
        "xl/workbook.xml",
        declaration + "<workbook xmlns=\"" + MAIN_NS + "\" xmlns:r=\"" + REL_NS +
            R"("><bookViews><workbookView activeTab="0"/></bookViews><sheets><sheet name="Sheet" sheetId="1" r:id="rId1"/></sheets></workbook>)");
    package.write(
        "xl/_rels/workbook.xml.rels",
        declaration + "<Relationships xmlns=\"" + PACKAGE_REL_NS +
            R"("><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)");
    std::string sheet = declaration + "<worksheet xmlns=\"" + MAIN_NS + "\"><sheetData>";
    if (!headers.empty()) {
        std::vector<NewCell> cells(headers.size());
        for (size_t i = 0; i < headers.size(); ++i) {
            cells[i].kind = NewCell::Kind::Text;
            cells[i].text = headers[i];
        }
        sheet += row_xml("", 1, cells);
    }
    sheet += "</sheetData></worksheet>";
    package.write("xl/worksheets/sheet1.xml", std::move(sheet));
    // parts.styles is already set, so add_styles_part only writes the minimal stylesheet. The
    // content types and the workbook relationships above already name xl/styles.xml.
    WorkbookParts parts;
    parts.workbook = "xl/workbook.xml";
    parts.styles = "xl/styles.xml";
    add_styles_part(package, parts);
    return package;
}

}  // namespace kalvido::xlsx
