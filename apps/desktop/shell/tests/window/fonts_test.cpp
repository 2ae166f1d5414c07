// Paths and names in the window's monospace style draw every script its
// proportional text draws: a web view under a virtual display shows the
// interface's own stylesheet with Devanagari and Persian paths in both
// styles, and the test reads their pixels from the view's snapshot. A
// character no font holds is drawn as a box; each letter of the paths must
// draw as something else, and a zero-width non-joiner must draw nothing.
//
// tuq-shell-window-fonts-test COMPONENTS.css SNAPSHOT.png
#include <cairo.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int timeout_seconds = 60;
constexpr int probe_width = 600;
constexpr int probe_height = 40;

// A code point no font assigns a glyph to (the last of plane 16's private
// use): wherever it stands, the box of a missing glyph is drawn.
constexpr const char* no_glyph = "\xF4\x8F\xBF\xBD";
constexpr const char* zwnj = "\xE2\x80\x8C";

struct Probe {
  std::string id;
  std::string text;
  bool mono;
  bool field = false;  // an input, as Admin's "Revoke a file" path field is
  bool apart = false;  // each letter shaped alone (in a box of its own), as a font that can't join draws them
};

struct Run {
  std::string css;
  std::string snapshot;
  std::vector<Probe> probes;
  std::vector<std::string> failures;
  WebKitWebView* view = nullptr;
  int status = 1;
};

Run run;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) run.failures.push_back(what);
}

// The Devanagari letters, signs and the Persian letters of the paths below,
// each on its own.
const std::vector<std::string> single_letters = {
    "\xE0\xA4\xAB",  // फ
    "\xE0\xA4\xBE",  // ा (a vowel sign: drawn on a dotted circle)
    "\xE0\xA4\x87",  // इ
    "\xE0\xA4\xB2",  // ल
    "\xE0\xA5\x87",  // े
    "\xE0\xA4\x82",  // ं
    "\xE0\xA4\xB0",  // र
    "\xE0\xA4\xBF",  // ि
    "\xE0\xA4\xAA",  // प
    "\xE0\xA5\x8B",  // ो
    "\xE0\xA5\x8D",  // ्
    "\xE0\xA4\x9F",  // ट
    "\xD9\x85",      // م
    "\xDB\x8C",      // ی
    "\xD8\xAE",      // خ
    "\xD9\x88",      // و
    "\xD8\xA7",      // ا
    "\xD9\x87",      // ه
};

// The letters of the Persian word below, in their order.
const std::vector<std::string> persian_letters = {"\xD9\x85", "\xDB\x8C", "\xD8\xAE", "\xD9\x88",
                                                  "\xD8\xA7", "\xD9\x87", "\xD9\x85"};

// /home/फ़ाइलें/रिपोर्ट.tuq and /home/می‌خواهم.tuq (with the non-joiner).
const std::string devanagari_path =
    "/home/\xE0\xA4\xAB\xE0\xA4\xBC\xE0\xA4\xBE\xE0\xA4\x87\xE0\xA4\xB2\xE0\xA5\x87\xE0\xA4\x82/"
    "\xE0\xA4\xB0\xE0\xA4\xBF\xE0\xA4\xAA\xE0\xA5\x8B\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\x9F.tuq";
const std::string persian_path =
    std::string("/home/\xD9\x85\xDB\x8C") + zwnj + "\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.tuq";

std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page() {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><style>" + run.css +
                     "\n.probe { position: absolute; left: 8px; width: " + std::to_string(probe_width) +
                     "px; height: " + std::to_string(probe_height) +
                     "px; margin: 0; padding: 0; border: 0; background: #fff; color: #000; white-space: pre;"
                     " overflow: hidden; box-sizing: border-box; outline: none; box-shadow: none; border-radius: 0; }"
                     "\n</style></head><body style=\"margin: 0; background: #fff;\">";
  int top = 8;
  for (const Probe& probe : run.probes) {
    const std::string style =
        " class=\"probe" + std::string(probe.mono ? " mono" : "") + "\" style=\"top: " + std::to_string(top) + "px\"";
    if (probe.field) {
      html += "<input id=\"" + probe.id + "\"" + style + " value=\"" + html_escaped(probe.text) + "\">";
    } else if (probe.apart) {
      html += "<div id=\"" + probe.id + "\"" + style + ">";
      for (const std::string& letter : persian_letters) {
        html += "<span style=\"display: inline-block\">" + html_escaped(letter) + "</span>";
      }
      html += "</div>";
    } else {
      html += "<div id=\"" + probe.id + "\"" + style + ">" + html_escaped(probe.text) + "</div>";
    }
    top += probe_height + 8;
  }
  return html + "</body></html>";
}

void add_probes() {
  for (std::size_t i = 0; i < single_letters.size(); ++i) {
    run.probes.push_back({"m-letter-" + std::to_string(i), single_letters[i], true});
    run.probes.push_back({"p-letter-" + std::to_string(i), single_letters[i], false});
  }
  run.probes.push_back({"m-box", no_glyph, true});
  run.probes.push_back({"p-box", no_glyph, false});
  for (bool mono : {true, false}) {
    const std::string style = mono ? "m-" : "p-";
    run.probes.push_back({style + "deva", devanagari_path, mono});
    run.probes.push_back({style + "persian", persian_path, mono});
    run.probes.push_back({style + "joined", "xx", mono});
    run.probes.push_back({style + "not-joined", std::string("x") + zwnj + "x", mono});
    std::string word;
    for (const std::string& letter : persian_letters) word += letter;
    run.probes.push_back({style + "word", word, mono});
    run.probes.push_back({style + "letters", "", mono, false, true});
  }
  run.probes.push_back({"f-deva", devanagari_path, true, true});
  run.probes.push_back({"f-persian", persian_path, true, true});
  run.probes.push_back({"f-joined", "xx", true, true});
  run.probes.push_back({"f-not-joined", std::string("x") + zwnj + "x", true, true});
}

// The probe's pixels (0xRRGGBB), from the snapshot of the page at 1:1.
using Pixels = std::vector<std::uint32_t>;

std::map<std::string, Pixels> read_probes(cairo_surface_t* surface) {
  std::map<std::string, Pixels> probes;
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int top = 8;
  for (const Probe& probe : run.probes) {
    Pixels pixels;
    // The inside of the box, clear of the field's own edge.
    for (int y = top + 2; y < top + probe_height - 2 && y < height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 8 + 2; x < 8 + probe_width - 2 && x < width; ++x) pixels.push_back(row[x] & 0xFFFFFF);
    }
    probes[probe.id] = std::move(pixels);
    top += probe_height + 8;
  }
  return probes;
}

std::size_t ink(const Pixels& pixels) {
  std::size_t count = 0;
  for (std::uint32_t pixel : pixels) count += pixel != 0xFFFFFF ? 1 : 0;
  return count;
}

void judge(const std::map<std::string, Pixels>& probes) {
  const Pixels& mono_box = probes.at("m-box");
  const Pixels& proportional_box = probes.at("p-box");
  check(ink(mono_box) > 0, "a character no font holds draws a box in the monospace style");
  for (std::size_t i = 0; i < single_letters.size(); ++i) {
    const std::string n = std::to_string(i);
    const Pixels& proportional = probes.at("p-letter-" + n);
    const Pixels& mono = probes.at("m-letter-" + n);
    const std::string letter = "letter " + single_letters[i];
    if (ink(proportional) == 0 || proportional == proportional_box) {
      check(false, letter + " draws in the proportional style (a font that holds it is installed)");
      continue;
    }
    check(ink(mono) > 0 && mono != mono_box, letter + " draws in the monospace style, not as a box");
  }
  for (const char* style : {"m-", "p-", "f-"}) {
    const std::string s = style;
    const std::string name = s == "m-" ? "monospace text" : s == "p-" ? "proportional text" : "monospace field";
    check(ink(probes.at(s + "deva")) > 0 && ink(probes.at(s + "persian")) > 0, name + " draws the paths");
    check(probes.at(s + "joined") == probes.at(s + "not-joined"),
          name + ": a zero-width non-joiner between two letters draws nothing");
    if (s != "f-") {
      check(probes.at(s + "word") != probes.at(s + "letters"), name + ": Persian letters join within a word");
    }
  }
}

void finish() { gtk_main_quit(); }

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  check(surface != nullptr, "the window's snapshot taken");
  if (surface == nullptr) {
    if (error != nullptr) std::fprintf(stderr, "     %s\n", error->message);
    g_clear_error(&error);
    finish();
    return;
  }
  if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24) {
    check(false, "the snapshot is an image of 32-bit pixels");
  } else {
    judge(read_probes(surface));
  }
  if (!run.snapshot.empty()) cairo_surface_write_to_png(surface, run.snapshot.c_str());
  cairo_surface_destroy(surface);
  run.status = run.failures.empty() ? 0 : 1;
  finish();
}

gboolean take_snapshot(gpointer) {
  webkit_web_view_get_snapshot(run.view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, nullptr);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  check(true, "the page loaded");
  g_idle_add(take_snapshot, nullptr);
}

gboolean on_timeout(gpointer) {
  check(false, "finished within " + std::to_string(timeout_seconds) + " s");
  finish();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMPONENTS.css [SNAPSHOT.png]\n", argv[0]);
    return 2;
  }
  std::ifstream css(argv[1]);
  std::ostringstream text;
  text << css.rdbuf();
  run.css = text.str();
  if (run.css.empty()) {
    std::fprintf(stderr, "FAIL the stylesheet %s read\n", argv[1]);
    return 1;
  }
  if (argc > 2) run.snapshot = argv[2];
  gtk_init(&argc, &argv);
  add_probes();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), probe_width + 40, 760);
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(run.view, page().c_str(), "about:blank");
  g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);
  gtk_main();
  gtk_widget_destroy(window);
  return run.status;
}
