/*
 * Builds the HTML page a browser shows during a Google sign-in by filling the placeholders of one
 * template. The fonts go in as base64 data, so the template itself refers to no outside file. The
 * title, tag and message are escaped on the way in, while the caller's script is inserted as it
 * stands. Nothing is kept between calls: render works on a fresh copy of the template.
 */
#include "google/oauth_page.hpp"

#include "core/text.hpp"

namespace oauth_page {
namespace {

// The ids tag, title and msg and the colour --danger are what a caller's script may change.
constexpr std::string_view TEMPLATE = R"zdvpage(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zandorvine — {{TITLE}}</title>
<style>
@font-face{font-family:'IBM Plex Sans';font-style:normal;font-weight:400;src:url(data:font/woff2;base64,{{SANS_FONT}}) format('woff2')}
@font-face{font-family:'IBM Plex Serif';font-style:normal;font-weight:400;src:url(data:font/woff2;base64,{{SERIF_FONT}}) format('woff2')}
:root{color-scheme:dark;--paper:#2a2a28;--panel:#323230;--ink:#efefea;--muted:#c2c2bb;--line:#464643;--danger:#f2857b}
@media (prefers-color-scheme: light){:root{color-scheme:light;--paper:#fafaf6;--panel:#ffffff;--ink:#1e1f1a;--muted:#474941;--line:#d2d2c6;--danger:#b42318}}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;min-height:100svh;padding:24px;display:grid;place-items:center;background:var(--paper);color:var(--ink);font-family:'IBM Plex Sans',system-ui,sans-serif}
.card{width:100%;max-width:480px;padding:40px 32px;border:1px solid var(--line);border-radius:24px;background:var(--panel);text-align:center}
.brand{display:flex;align-items:center;justify-content:center;gap:8px;font-size:23px;margin-bottom:32px}
.brand svg{width:32px;height:32px}
.tag{color:var(--muted);font-size:13px;margin:0 0 12px}
h1{font-family:'IBM Plex Serif',Georgia,serif;font-weight:400;font-size:clamp(25px,5vw,30px);line-height:1.25;margin:0 0 16px}
p{color:var(--muted);font-size:15px;line-height:1.6;margin:0;overflow-wrap:anywhere}
@media (max-width:380px){body{padding:16px}.card{padding:32px 20px}}
</style>
</head>
<body>
<main class="card">
<div class="brand"><svg viewBox="0 0 80 80" width="32" height="32" fill="none" stroke-width="8" stroke-linecap="round" role="img" aria-label="Zandorvine symbol"><title>Zandorvine symbol</title><path d="M10 32V20a10 10 0 0 1 10-10h12" stroke="currentColor"/><path d="M48 10h12a10 10 0 0 1 10 10v12" stroke="#9ABE1E"/><path d="M70 48v12a10 10 0 0 1-10 10H48" stroke="currentColor"/><path d="M32 70H20a10 10 0 0 1-10-10V48" stroke="currentColor"/></svg><span>Zandorvine</span></div>
<div role="status" aria-live="polite" aria-atomic="true">
<p class="tag" id="tag">{{TAG}}</p>
<h1 id="title">{{TITLE}}</h1>
<p id="msg">{{MESSAGE}}</p>
</div>
</main>
{{SCRIPT}}
</body>
</html>
)zdvpage";

// The search resumes behind the inserted text, so a replacement that contains its own placeholder
// is not expanded again and the loop ends. An empty replacement simply removes the placeholder.
void replace_all(std::string& page, std::string_view placeholder, std::string_view with) {
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at + with.size()))
    page.replace(at, placeholder.size(), with);
}

std::string base64(std::string_view bytes) {
  std::string out;
  text::append_base64(out, bytes);
  return out;
}

}  // namespace

// Each input byte is looked at once, so the ampersands written here are not escaped again: a<b
// becomes a&lt;b. Bytes of multi-byte UTF-8 characters never equal these ASCII characters and pass
// through unchanged.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Callers pass the three texts plain; one escaped beforehand would show its entities literally.
std::string render(std::string_view title, std::string_view tag, std::string_view message,
                   std::optional<std::string_view> script) {
  std::string page(TEMPLATE);
  // one placeholder after another over the whole page, in this order
  replace_all(page, "{{SANS_FONT}}", base64(sans_font()));
  replace_all(page, "{{SERIF_FONT}}", base64(serif_font()));
  // The template holds this placeholder twice, in the head's title and in the heading, and both
  // are filled.
  replace_all(page, "{{TITLE}}", escape(title));
  replace_all(page, "{{TAG}}", escape(tag));
  replace_all(page, "{{MESSAGE}}", escape(message));
  // Filled last, so the script's own text is not searched for the other placeholders. It is not
  // escaped, since entities are not decoded inside a script element, and it must not contain a
  // closing script tag, which would end the element early. Without a script the placeholder
  // disappears.
  replace_all(page, "{{SCRIPT}}", script ? "<script>" + std::string(*script) + "</script>" : std::string());
  return page;
}

}  // namespace oauth_page
