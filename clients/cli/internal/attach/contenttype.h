// The content type of a file told from its first bytes, by the MIME sniffing rules of the WHATWG
// (the first 512 bytes decide; "application/octet-stream" when nothing more specific matches).
#pragma once

#include <string>
#include <string_view>

namespace kavro::attach {

// DetectContentType gives the sniffed type with its parameters ("text/plain; charset=utf-8").
std::string DetectContentType(std::string_view data);

// ExtensionType is the type that the extension of the name's last path element stands for, in
// any letter case: .md .log .txt (text/plain), .gif .jpg .jpeg .pdf .png .json; "" for others.
std::string_view ExtensionType(std::string_view name);

// ContentTypeFor is the type an attachment is stored with: the sniffed type cut before its ";",
// except that "application/octet-stream" and "text/plain" give way to the type of the name's
// extension when it is one of .md .log .txt .gif .jpg .jpeg .pdf .png .json (any letter case).
std::string ContentTypeFor(std::string_view name, std::string_view data);

}  // namespace kavro::attach
