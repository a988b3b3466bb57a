/*
 * Fills HTML templates with texts in English or Czech. RenderPage loads a template from the
 * built-in assets, then replaces its {{...}} places one kind after another, drawing on a fixed
 * string table that Text also reads. The same strings go into the page twice over: as JSON for the
 * scripts and as escaped HTML for the markup, so each use has its own escaping function. Nothing
 * here keeps state between calls except the constant table.
 */
#include "web/pages.h"

#include <map>
#include <utility>

#include "web/assets.h"

namespace vorblin::web {

namespace {

using Table = std::map<std::string, std::pair<const char*, const char*>>;  // key -> (en, cs)

// Built on first use and constant from then on; C++ makes that first construction thread-safe, so
// connection threads can share it without a lock.
const Table& table() {
  static const Table t = {
      {"title", {"Apiary", "Včelnice"}},
      {"overview", {"All colonies", "Všechna včelstva"}},
      {"colony", {"Colony", "Včelstvo"}},
      {"state.recording", {"recording", "nahrává"}},
      {"state.waiting", {"waiting", "čeká"}},
      {"state.no-device", {"no microphone", "bez mikrofonu"}},
      {"state.disk-full", {"disk full", "plný disk"}},
      {"state.stopping", {"stopping", "končí"}},
      {"state.not-running", {"monitor not running", "monitor neběží"}},
      {"live", {"Live spectrogram", "Živý spektrogram"}},
      {"live.waiting", {"waiting for the monitor…", "čekám na monitor…"}},
      {"bands", {"Band levels", "Úrovně pásem"}},
      {"range.24h", {"24 h", "24 h"}},
      {"range.7d", {"7 days", "7 dní"}},
      {"range.custom", {"Range", "Rozsah"}},
      {"range.show", {"Show", "Zobrazit"}},
      {"range.hint", {"Drag across the chart to zoom in.", "Tažením přes graf přiblížíte."}},
      {"timeline", {"Timeline", "Časová osa"}},
      {"date", {"Date", "Datum"}},
      {"events", {"Events", "Události"}},
      {"recordings", {"Recordings", "Nahrávky"}},
      {"start", {"Start (UTC)", "Začátek (UTC)"}},
      {"length", {"Length", "Délka"}},
      {"size", {"Size", "Velikost"}},
      {"download", {"download", "stáhnout"}},
      {"none", {"none", "žádné"}},
      {"free", {"free", "volno"}},
      {"lost", {"samples lost today", "ztracených vzorků dnes"}},
      {"latest", {"Latest levels", "Poslední úrovně"}},
      {"last24", {"Last 24 h (total, hum)", "Posledních 24 h (total, hum)"}},
      {"no-colonies",
       {"No colony found in the monitors' folder yet.", "Ve složce monitorů zatím není žádné včelstvo."}},
      {"back", {"All colonies", "Všechna včelstva"}},
      {"login", {"Log in", "Přihlásit"}},
      {"token", {"Token", "Token"}},
      {"login.wrong", {"That token is not right.", "Tento token není správný."}},
      {"missing", {"There is no such page or colony.", "Taková stránka ani včelstvo neexistuje."}},
      {"utc", {"Times in UTC.", "Časy v UTC."}},
      {"time", {"Time (UTC)", "Čas (UTC)"}},
      {"event", {"Event", "Událost"}},
      {"detail", {"Detail", "Podrobnosti"}},
  };
  return t;
}

// Covers text between tags as well as attribute values in either kind of quotes.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For JSON placed inside an HTML page. Writing '<' as an escape keeps a text holding "</script>"
// from ending the data block early, while a JSON parser still reads back the same character.
std::string jsonEscape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Control characters become spaces. The cast in the test matters: with a signed char, the
      // bytes of Czech letters would be negative and end up here too.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
}

}  // namespace

// Any language other than "cs" gets English.
std::string Text(const std::string& lang, const std::string& key) {
  const auto it = table().find(key);
  if (it == table().end()) return key;
  return lang == "cs" ? it->second.second : it->second.first;
}

// Returns an empty string when there is no template of that name. The label is escaped once for
// JSON and once for HTML, because it appears in both.
std::string RenderPage(const std::string& which, const std::string& lang, const std::string& label) {
  // A failed login has no template of its own; it shows the login page with {{login.message}}
  // filled in below.
  const std::string name = (which == "login-failed" ? std::string("login") : which) + ".html";
  const Asset* asset = FindAsset(name);
  if (asset == nullptr) return {};
  std::string page(reinterpret_cast<const char*>(asset->data), asset->size);
  std::string strings = "{";
  bool first = true;
  for (const auto& [key, texts] : table()) {
    // Builds {"back":"All colonies","bands":"Band levels",... in the map's key order. The keys go
    // in unescaped, so a new key must not hold quotes or backslashes.
    strings += (first ? "\"" : ",\"") + key + "\":\"" + jsonEscape(Text(lang, key)) + "\"";
    first = false;
  }
  // The leading comma relies on the table having at least one entry.
  strings += ",\"lang\":\"" + lang + "\",\"colony_label\":\"" + jsonEscape(label) + "\"}";
  replaceAll(page, "{{i18n}}", strings);
  replaceAll(page, "{{lang}}", lang);
  replaceAll(page, "{{label}}", htmlEscape(label));
  replaceAll(page, "{{login.message}}", which == "login-failed" ? htmlEscape(Text(lang, "login.wrong")) : "");
  // Each table key has a place {{t.KEY}}; a new text therefore needs just a table entry and its
  // place in the template.
  for (const auto& [key, texts] : table()) replaceAll(page, "{{t." + key + "}}", htmlEscape(Text(lang, key)));
  return page;
}

}  // namespace vorblin::web
