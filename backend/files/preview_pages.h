// backend/files/preview_pages.h: the server-rendered preview pages and the file types that
// choose them (implemented in preview_pages.cpp).
//
// The pages are dark-themed HTML documents: the Markdown page (rendered in the browser, the
// result sanitised by an allow-list, Mermaid diagrams drawn), the code page (rendered here,
// one table row per line with its number) and the light Office page (Word and Excel files
// rendered in the browser from the raw route). Their scripts and renderers come from
// PREVIEW_STATIC_PREFIX (resources/preview), never from another host; the document text
// travels as a JSON data block, never as script. Every page carries PREVIEW_PAGE_CSP.
//
// Threads: any thread (text only).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// Where the preview routes serve resources/preview: the pages' own scripts and vendor/.
inline constexpr std::string_view PREVIEW_STATIC_PREFIX = "/preview/static/";

// Scripts only from the backend itself (no inline script, no eval), styles inline or own,
// images and fonts own or embedded, fetches to the backend itself, no plugins, forms or base.
inline constexpr std::string_view PREVIEW_PAGE_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// "markdown", "html", "code", "image", "pdf", "office" or "binary" by the lower-cased suffix of
// a file name (names without a suffix, and unknown suffixes, are "code").
std::string preview_file_type(std::string_view filename);

// The code page's badge for a file name ("YAML", "Python", ...; "Text" when unknown).
std::string preview_code_label(std::string_view filename);

// `text` as a JSON string literal in which no character outside ASCII and no "<", ">" or "&"
// appears as it is (each as a \u escape), so no document text can end the element it sits in.
std::string preview_json_literal(std::string_view text);

std::string render_markdown_page(std::string_view filename, std::string_view markdown);
std::string render_code_page(std::string_view filename, std::string_view text);
// `ext` the lower-cased suffix (".docx", ".xlsx", ".xls"); `raw_url` where the page fetches
// the file and the link of its download offer.
std::string render_office_page(std::string_view filename, std::string_view ext, std::string_view raw_url);

}  // namespace quorvanel
