#pragma once
// The HTML pages in the browser's language: a template from the assets with
// its {{name}} places filled in and the page's strings (English or Czech)
// given to the scripts as a JSON data block, never as script.

#include <string>

namespace vorblin::web {

// which: overview, colony, login, login-failed, missing; lang: en or cs;
// label: the colony of a colony page.
std::string RenderPage(const std::string& which, const std::string& lang, const std::string& label);

// One string of the pages in a language (the key itself when unknown).
std::string Text(const std::string& lang, const std::string& key);

}  // namespace vorblin::web
