/*
 * Plays a screen reader over AT-SPI, in two halves. run_screen_reader is the listener process: a
 * GLib main loop turns accessibility events into tab-separated lines on standard output and
 * answers requests from standard input. ScreenReader is the test's side: it spawns the listener,
 * sends requests tagged with a serial and searches the lines that come back. Events and answers
 * share one stream, so a check takes a mark, acts on the page, then looks only at lines from that
 * mark on. The free functions near the end join page actions with these checks, and leave out the
 * listening when the Stack has no reader.
 */
#include "screen_reader.hpp"

#include "flows.hpp"

#include <atspi/atspi.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <sstream>
#include <vector>

namespace tuq::e2e {

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// The listener

// A tree deeper than this is not a page of ours.
constexpr int deepest = 60;

// Takes over a string that GLib allocated: copies it, then frees it. Null becomes "", so an object
// that cannot answer yields an empty field.
std::string owned_text(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A field of a line: its tabs and line breaks become spaces.
std::string field_text(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Makes three calls with errors ignored, so a failed one leaves its field empty. Said's parts stay
// empty here; callers that need them ask child_roles. The fields are cleaned because the lines are
// later split on tabs.
Said described(AtspiAccessible* object) {
  return {field_text(owned_text(atspi_accessible_get_role_name(object, nullptr))),
          field_text(owned_text(atspi_accessible_get_name(object, nullptr))),
          field_text(owned_text(atspi_accessible_get_description(object, nullptr)))};
}

// The pid of the program whose window holds the object (its page's objects
// live in the web process, under the program's application).
guint program_of(AtspiAccessible* object) {
  // This returns a reference of our own, dropped below once the pid is read. A result of 0 means
  // that the application is not known.
  AtspiAccessible* application = atspi_accessible_get_application(object, nullptr);
  if (application == nullptr) return 0;
  const guint pid = atspi_accessible_get_process_id(application, nullptr);
  g_object_unref(application);
  return pid;
}

// Looks through the desktop's children for the first application with this pid. The caller owns
// the reference returned and has to release it; null means that none was found.
AtspiAccessible* application_of(guint pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (application == nullptr) continue;
    if (atspi_accessible_get_process_id(application, nullptr) == pid) {
      found = application;
    } else {
      g_object_unref(application);
    }
  }
  g_object_unref(desktop);
  return found;
}

// Visits the object and everything under it, until `visit` answers true.
bool visit_tree(AtspiAccessible* object, int depth, const std::function<bool(AtspiAccessible*)>& visit) {
  // The object comes before its children, which the "focused" request relies on. A true answer
  // ends the walk at every level above too. Each child is released right after its visit, so a
  // visitor must copy what it wants to keep.
  if (visit(object)) return true;
  if (depth >= deepest) return false;
  const gint count = atspi_accessible_get_child_count(object, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
    if (child == nullptr) continue;
    const bool done = visit_tree(child, depth + 1, visit);
    g_object_unref(child);
    if (done) return true;
  }
  return false;
}

// Standard output is a pipe here and would be buffered in blocks; without the flush the test would
// wait for a line still held in this process.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The roles of the objects `object` holds, in order, each followed by a space.
std::string child_roles(AtspiAccessible* object) {
  std::string roles;
  const gint count = atspi_accessible_get_child_count(object, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
    if (child == nullptr) continue;
    roles += owned_text(atspi_accessible_get_role_name(child, nullptr)) + " ";
    g_object_unref(child);
  }
  return field_text(roles);
}

void on_focus(AtspiEvent* event, void*) {
  // detail1 is 1 when the state is gained and 0 when it is lost, so the object that loses the
  // focus prints nothing.
  if (event->detail1 == 1 && event->source != nullptr) {
    const Said said = described(event->source);
    // A screen reader reads out each object a focused status bar holds
    // before its description: what it holds is heard with it.
    const std::string parts = said.role == "status bar" ? child_roles(event->source) : "";
    // The line is "focus PID", then role, name, description and parts, each after a tab.
    // parse_focus counts on exactly these five fields, so a change here needs one there.
    print_line("focus " + std::to_string(program_of(event->source)) + "\t" + said.role + "\t" + said.name + "\t" +
               said.description + "\t" + parts);
  }
  // The callback owns its event and frees it on every path, also when nothing was printed.
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// The text an event carries (what was inserted, what is announced).
std::string event_text(const AtspiEvent* event) {
  // any_data may hold another type or none, and g_value_get_string may only be asked of a string
  // value.
  if (!G_VALUE_HOLDS_STRING(&event->any_data)) return "";
  const char* text = g_value_get_string(&event->any_data);
  return field_text(text != nullptr ? text : "");
}

// The live region an object is in, by its politeness ("polite",
// "assertive"): what is inserted there a screen reader says; "" elsewhere.
std::string live_of(AtspiAccessible* object) {
  GHashTable* attributes = atspi_accessible_get_attributes(object, nullptr);
  if (attributes == nullptr) return "";
  std::string live;
  // "container-live" is asked first, as it speaks for a region further up that holds the object;
  // "live" is the object's own. A value of "off" counts as no live region. The value belongs to
  // the table, so it is copied before the table is released.
  for (const char* key : {"container-live", "live"}) {
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    if (value != nullptr && std::string_view(value) != "off") {
      live = value;
      break;
    }
  }
  g_hash_table_unref(attributes);
  return live;
}

// Text put into an object: a letter typed into a field, or words that
// came into a live region.
// The rest of the page's text changes as it draws, which nobody hears; a
// field's own role is asked first, and only a live region's words else.
void on_inserted(AtspiEvent* event, void*) {
  if (event->source != nullptr) {
    const AtspiRole role = atspi_accessible_get_role(event->source, nullptr);
    const bool field = role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT;
    // A field keeps live empty, and that empty fourth field is how typed and spoken later tell
    // typing from words in a live region. Asking the role first also spares a field the attribute
    // call.
    const std::string live = field ? "" : live_of(event->source);
    if (field || !live.empty()) {
      const Said said = described(event->source);
      print_line("text " + std::to_string(program_of(event->source)) + "\t" + said.role + "\t" + said.name + "\t" +
                 live + "\t" + event_text(event));
    }
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Heard only while a test types: every text change of every page comes
// as one, and each is asked about on the bus while the focus changes wait.
AtspiEventListener* typing_listener = nullptr;
// Registering and deregistering must name the same event, so both take it from here.
constexpr const char* inserted_event = "object:text-changed:insert";

// Words the page asked the screen reader to say, wherever the focus is.
void on_announcement(AtspiEvent* event, void*) {
  if (event->source != nullptr) {
    // Only two fields follow the word "announce", the pid and the text; spoken checks for that
    // number.
    print_line("announce " + std::to_string(program_of(event->source)) + "\t" + event_text(event));
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Empty fields are kept, so a field's place never shifts: "a\t\tb" gives "a", "" and "b". Text
// without a tab gives one part, even when it is empty, so the result always has a first element.
std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto tab = text.find('\t', start);
    parts.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

// The state set is a new reference and is released here. An object that gives no set counts as not
// having the state.
bool has_state(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (states == nullptr) return false;
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

bool is_selected(AtspiAccessible* object) { return has_state(object, ATSPI_STATE_SELECTED); }

// "watch SERIAL PID", "find SERIAL PID\tROLE\tTEXT" and "selected SERIAL PID\tROLE".
void answer(const std::string& line) {
  // The first three words are read by whitespace, the rest by tabs. From "find 7
  // 1234\tentry\tName" the stream takes find, 7 and 1234, while split_tabs later gives "find 7
  // 1234", "entry" and "Name". Every answer repeats the serial so that ask can pick it out among
  // the events.
  std::istringstream words(line);
  std::string command;
  std::string serial;
  guint pid = 0;
  words >> command >> serial >> pid;
  AtspiAccessible* application = application_of(pid);
  if (command == "watch") {
    int pages = 0;
    if (application != nullptr) {
      visit_tree(application, 0, [&](AtspiAccessible* object) {
        // Answering false keeps the walk going, so all web documents down to the depth limit are
        // counted. An application not on the bus yet gives 0, which the test's side takes as a
        // reason to ask again.
        if (atspi_accessible_get_role(object, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) ++pages;
        return false;
      });
    }
    print_line("watched " + serial + "\t" + std::to_string(pages));
  } else if (command == "find") {
    const auto parts = split_tabs(line);
    std::optional<Said> found;
    if (application != nullptr && parts.size() == 3) {
      visit_tree(application, 0, [&](AtspiAccessible* object) {
        Said said = described(object);
        // The role must be equal, but the name only has to contain the text; the first such object
        // in tree order wins.
        if (said.role != parts[1] || said.name.find(parts[2]) == std::string::npos) return false;
        // Asked for the one match only, since it costs calls to the bus for each child.
        said.parts = child_roles(object);
        found = std::move(said);
        return true;
      });
    }
    print_line(found ? "found " + serial + "\t" + found->role + "\t" + found->name + "\t" + found->description + "\t" +
                           found->parts
                     : "missing " + serial);
  } else if (command == "focused") {
    // The innermost object in the focused state: where a screen reader
    // that asks finds the focus.
    std::optional<Said> found;
    if (application != nullptr) {
      visit_tree(application, 0, [&](AtspiAccessible* object) {
        // Each later match replaces the earlier one. Parents are visited before their children, so
        // a focused object inside another focused one is what remains.
        if (has_state(object, ATSPI_STATE_FOCUSED)) found = described(object);
        return false;
      });
    }
    // The tab at the end stands for empty parts, so this answer has the same four fields as one to
    // "find".
    print_line(found ? "found " + serial + "\t" + found->role + "\t" + found->name + "\t" + found->description + "\t"
                     : "missing " + serial);
  } else if (command == "typing") {
    // "typing SERIAL 1" to hear text going in, "typing SERIAL 0" no more.
    if (pid != 0) {
      (void)atspi_event_listener_register(typing_listener, inserted_event, nullptr);
    } else {
      (void)atspi_event_listener_deregister(typing_listener, inserted_event, nullptr);
    }
    // Printed after the change is made, so whoever has this answer knows that the listener has
    // already switched.
    print_line("ponged " + serial);
  } else if (command == "ping") {
    // A call into the page's document goes to its web process, which has
    // sent the bus every event it raised before it answers.
    if (application != nullptr) {
      visit_tree(application, 0, [&](AtspiAccessible* object) {
        if (atspi_accessible_get_role(object, nullptr) != ATSPI_ROLE_DOCUMENT_WEB) return false;
        (void)atspi_accessible_get_child_count(object, nullptr);
        return true;
      });
    }
    print_line("ponged " + serial);
  } else if (command == "selected") {
    const auto parts = split_tabs(line);
    // Each selected object of the role adds a tab and its name. With none selected the line is
    // just "chosen SERIAL", without a tab, which is why ask accepts both forms.
    std::string chosen = "chosen " + serial;
    if (application != nullptr && parts.size() == 2) {
      visit_tree(application, 0, [&](AtspiAccessible* object) {
        Said said = described(object);
        if (said.role == parts[1] && is_selected(object)) chosen += "\t" + said.name;
        return false;
      });
    }
    print_line(chosen);
  }
  if (application != nullptr) g_object_unref(application);
}

gboolean on_request(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  // The input ends when the test's side closes its end of the pipe. Quitting the loop lets
  // run_screen_reader clean up and return, and removing the source keeps this from being called
  // again on a dead channel.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(text);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string line = owned_text(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) answer(line);
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------
// The conductor

// The roles a screen reader says when they take the focus: the controls,
// and the alerts, statuses and regions. A heading, or any other block, it
// passes over in silence.
constexpr std::array said_controls{"push button", "entry",    "password text", "check box",   "combo box",
                                   "link",        "page tab", "radio button",  "spin button", "toggle button"};
constexpr std::array said_blocks{"landmark", "status bar", "notification", "alert", "dialog"};

// Tells whether a focus change is something a screen reader speaks: a role from either list, and a
// name that is not empty. A focused control without a name therefore never satisfies said and
// never shows up in spoken.
bool is_said(const Said& said) {
  const auto in = [&](const auto& roles) {
    for (const char* role : roles) {
      if (said.role == role) return true;
    }
    return false;
  };
  return (in(said_controls) || in(said_blocks)) && !said.name.empty();
}

// Undoes the line on_focus prints. "focus 42\tpush button\tSave\t\t" becomes the pid "42" and a
// Said with role "push button", name "Save" and two empty fields. Any other kind of line, or
// another number of fields, gives nothing. The pid stays text, and callers compare it as text.
std::optional<std::pair<std::string, Said>> parse_focus(const std::string& line) {
  if (!line.starts_with("focus ")) return std::nullopt;
  const auto parts = split_tabs(line.substr(6));
  if (parts.size() != 5) return std::nullopt;
  return std::pair{parts[0], Said{parts[1], parts[2], parts[3], parts[4]}};
}

// A button Save described as "Stores it" becomes: push button "Save" (Stores it). The brackets are
// left out when there is no description.
std::string said_text(const Said& said) {
  return said.role + " \"" + said.name + "\"" + (said.description.empty() ? "" : " (" + said.description + ")");
}

// A status bar that holds objects is read object by object, and then its
// description says the same words again.
bool read_twice(const Said& said) { return said.role == "status bar" && !said.parts.empty(); }

}  // namespace

// Runs until standard input ends and returns the exit code: 0 then, or 1 when an event cannot be
// listened to.
int run_screen_reader() {
  atspi_init();
  const std::array<std::pair<const char*, AtspiEventListenerCB>, 2> heard_events{{
      {"object:state-changed:focused", on_focus},
      {"object:announcement", on_announcement},
  }};
  std::vector<AtspiEventListener*> listeners;
  for (const auto& [event, callback] : heard_events) {
    AtspiEventListener* listener = atspi_event_listener_new(callback, nullptr, nullptr);
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener, event, &error)) {
      std::fprintf(stderr, "screen reader: cannot listen to %s: %s\n", event, error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return 1;
    }
    listeners.push_back(listener);
  }
  // Made here but not registered; the "typing" request does that, so text changes cost nothing
  // until a test types.
  typing_listener = atspi_event_listener_new(on_inserted, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // G_IO_HUP and G_IO_ERR are watched too, so that a closed pipe wakes on_request even when no
  // data is left to read.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_request, loop);
  // Printed once the listeners and the input watch are in place. start waits for exactly this
  // word, so a focus change after start returns is not missed for want of a listener.
  print_line("listening");
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_main_loop_unref(loop);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    atspi_event_listener_deregister(listeners[i], heard_events[i].first, nullptr);
    g_object_unref(listeners[i]);
  }
  g_object_unref(typing_listener);
  return 0;
}

Result<std::unique_ptr<ScreenReader>> ScreenReader::start(const std::filesystem::path& self) {
  std::unique_ptr<ScreenReader> made(new ScreenReader());
  auto started = spawn({self.string(), "--screen-reader"}, SpawnOptions{.pipe_in = true, .pipe_out = true});
  if (!started) return std::unexpected(started.error());
  // Stored before anything else can fail: if the wait below gives up, destroying made runs the
  // destructor, which stops the child.
  made->listener_ = *started;
  made->lines_ = std::make_unique<ChildLines>(made->listener_.out);
  auto up = made->lines_->wait_for_line([](const std::string& l) { return l == "listening"; }, 0, 60s,
                                        "the screen reader's listener");
  if (!up) return std::unexpected(up.error());
  return made;
}

ScreenReader::~ScreenReader() {
  stop(listener_);  // its input closes first, and it quits
  // Comes after stop, because this joins the reading thread and closes the output pipe, which the
  // child may write to until it has ended.
  lines_.reset();
}

// Sends one request and waits for the answer with its serial, passing over event lines in between.
// The request needs a space after its command word, since the serial goes in there: "watch 1234"
// with serial 3 is sent as "watch 3 1234". Without a space, substr would throw.
Result<std::string> ScreenReader::ask(const std::string& request, std::string_view what) {
  const std::string serial = std::to_string(++serial_);
  const std::string line =
      request.substr(0, request.find(' ')) + " " + serial + request.substr(request.find(' ')) + "\n";
  // Counted before the request is written, so the answer cannot land ahead of the place where the
  // search begins.
  const std::size_t from = lines_->count();
  if (write(listener_.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return std::unexpected("the screen reader's listener no longer reads its input");
  }
  auto answered = lines_->wait_for_line(
      [&](const std::string& l) {
        // The tab after the serial, or the comparison of the whole line, keeps serial 1 from
        // taking the answer meant for serial 12.
        return l.starts_with("watched " + serial + "\t") || l.starts_with("found " + serial + "\t") ||
               l == "missing " + serial || l == "chosen " + serial || l.starts_with("chosen " + serial + "\t") ||
               l == "ponged " + serial;
      },
      from, 90s, what);
  if (!answered) return std::unexpected(answered.error());
  return answered->second;
}

// The page may still be loading: its tree is read again until it is there.
Result<void> ScreenReader::watch(GPid program) {
  auto read = wait_for<bool>(
      [&]() -> Result<std::optional<bool>> {
        auto answered = ask("watch " + std::to_string(program), "the screen reader to read a window's tree");
        if (!answered) return std::unexpected(answered.error());
        // The count is the last field, and the tab belongs to the test: "watched 5\t0" means no
        // page yet, while "watched 5\t10" ends in "\t10" and passes.
        if (!answered->ends_with("\t0")) return std::optional<bool>{true};
        return std::optional<bool>{};
      },
      90s, "a page of process " + std::to_string(program) + " on the accessibility bus");
  if (!read) return std::unexpected(read.error());
  return {};
}

Result<Said> ScreenReader::find(GPid program, std::string_view role, std::string_view text) {
  auto answered = ask("find " + std::to_string(program) + "\t" + std::string(role) + "\t" + std::string(text),
                      "the screen reader to search a window's tree");
  if (!answered) return std::unexpected(answered.error());
  if (answered->starts_with("missing ")) {
    return std::unexpected("the screen reader finds no " + std::string(role) + " named with \"" + std::string(text) +
                           "\"");
  }
  // Cutting after the first tab drops "found SERIAL" and leaves role, name, description and parts.
  const auto parts = split_tabs(answered->substr(answered->find('\t') + 1));
  if (parts.size() != 4) return std::unexpected("the screen reader answered \"" + *answered + "\"");
  return Said{parts[0], parts[1], parts[2], parts[3]};
}

Result<Said> ScreenReader::focused(GPid program) {
  auto answered = ask("focused " + std::to_string(program), "the screen reader to ask where the focus is");
  if (!answered) return std::unexpected(answered.error());
  if (answered->starts_with("missing ")) return std::unexpected("the screen reader finds nothing focused");
  const auto parts = split_tabs(answered->substr(answered->find('\t') + 1));
  if (parts.size() != 4) return std::unexpected("the screen reader answered \"" + *answered + "\"");
  return Said{parts[0], parts[1], parts[2], ""};
}

Result<std::vector<std::string>> ScreenReader::selected(GPid program, std::string_view role) {
  auto answered = ask("selected " + std::to_string(program) + "\t" + std::string(role),
                      "the screen reader to read what is selected in a window's tree");
  if (!answered) return std::unexpected(answered.error());
  auto parts = split_tabs(*answered);
  // Only names are left after this, so nothing selected gives an empty list and not an error.
  parts.erase(parts.begin());  // "chosen SERIAL"
  return parts;
}

// Waits for a focus change of this program that is spoken and fits what is expected. An empty role
// accepts any spoken role, the name is compared whole or as a part, and the description only has
// to contain the expected words. Lines from the mark on count, including those that came before
// this call.
Result<Said> ScreenReader::said(GPid program, std::size_t from, const Expected& expected, std::string_view what) {
  const std::string pid = std::to_string(program);
  std::optional<Said> last;
  auto heard = lines_->wait_for_line(
      [&](const std::string& line) {
        auto focus = parse_focus(line);
        if (!focus || focus->first != pid) return false;
        // Kept for each focus change of the program, fitting or not, so that a failure can tell
        // where the focus last went.
        last = focus->second;
        const Said& said = focus->second;
        return is_said(said) && (expected.role.empty() || said.role == expected.role) &&
               (expected.whole_name ? said.name == expected.name
                                    : said.name.find(expected.name) != std::string::npos) &&
               said.description.find(expected.description) != std::string::npos;
      },
      from, 90s, what);
  if (!heard) {
    return std::unexpected(heard.error() +
                           (last ? "; the focus last went to " + said_text(*last) : "; no focus moved"));
  }
  // The match above accepted this line only after parsing it, so parsing it again cannot come back
  // empty.
  return parse_focus(heard->second)->second;
}

// Retells, in order, what a screen reader would have said since the mark: focus changes,
// announcements and words put into live regions. It takes what has arrived and does not wait, so a
// caller that needs everything up to now calls reach first. "text" lines exist only for the time
// that typing is being heard.
std::vector<std::string> ScreenReader::spoken(GPid program, std::size_t from) const {
  const std::string pid = std::to_string(program);
  std::vector<std::string> out;
  for (const std::string& line : lines_->since(from)) {
    if (auto focus = parse_focus(line)) {
      if (focus->first != pid || !is_said(focus->second)) continue;
      if (read_twice(focus->second)) {
        // This adds an entry ahead of the usual one, so such a status bar shows up twice in the
        // result, as it would be heard.
        out.push_back("status bar \"" + focus->second.name + "\" read object by object: " + focus->second.parts);
      }
      out.push_back(said_text(focus->second));
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space);
    const auto parts = split_tabs(line.substr(space + 1));
    if (parts.empty() || parts[0] != pid) continue;
    if (kind == "announce" && parts.size() == 2) out.push_back("announced \"" + parts[1] + "\"");
    // The fourth field is the politeness. It is empty for typing into a field, which is left out
    // here because typed deals with it.
    if (kind == "text" && parts.size() == 5 && !parts[3].empty()) out.push_back("live \"" + parts[4] + "\"");
  }
  return out;
}

Result<void> ScreenReader::reach(GPid program) {
  // The second ping is sent only after the first is answered, and in between on_request has
  // returned to the main loop, where events get their turn to be printed.
  for (int round = 0; round < 2; ++round) {
    auto answered = ask("ping " + std::to_string(program), "the screen reader to reach the page");
    if (!answered) return std::unexpected(answered.error());
  }
  return {};
}

Result<std::size_t> ScreenReader::times_said(GPid program, std::size_t from, std::string_view text) {
  // Without this, words still on their way would be missed and the count could come out too low.
  if (auto reached = reach(program); !reached) return std::unexpected(reached.error());
  std::size_t times = 0;
  for (const std::string& said : spoken(program, from)) {
    // Counts utterances, not occurrences: one that holds the text twice still adds one.
    if (said.find(text) != std::string::npos) ++times;
  }
  return times;
}

Result<void> ScreenReader::hear_typing(GPid program, bool on) {
  auto answered = ask(std::string("typing ") + (on ? "1" : "0"), "the screen reader to hear typing");
  if (!answered) return std::unexpected(answered.error());
  // Turning it on ends with a round trip to the page, so the caller types only once the listener
  // is registered and has answered. Turning it off needs no such wait.
  return on ? reach(program) : Result<void>{};
}

Result<void> ScreenReader::typed(GPid program, std::size_t from, std::string_view field, std::string_view text) {
  const std::string pid = std::to_string(program);
  std::string elsewhere;
  auto went = lines_->wait_for_line(
      [&](const std::string& line) {
        if (!line.starts_with("text ")) return false;
        const auto parts = split_tabs(line.substr(5));
        // A filled fourth field means words in a live region, which are not typing.
        if (parts.size() != 5 || parts[0] != pid || !parts[3].empty()) return false;
        // In a password field the name alone decides, and the inserted text is not compared. Any
        // other field must report exactly the text typed.
        if (parts[2] == field && (parts[1] == "password text" || parts[4] == text)) return true;
        // Remembers the last insertion that did not fit, so the error can say which field took the
        // text instead.
        elsewhere = parts[1] + " \"" + parts[2] + "\" took \"" + parts[4] + "\"";
        return false;
      },
      from, 90s, "\"" + std::string(text) + "\" typed into \"" + std::string(field) + "\"");
  if (!went) return std::unexpected(went.error() + (elsewhere.empty() ? "" : "; " + elsewhere));
  return {};
}

// Without a reader there are no lines to index; the 0 is then never used, as heard and said_once
// return at once.
std::size_t mark(const Stack& stack) { return stack.reader != nullptr ? stack.reader->mark() : 0; }

Result<void> heard(const Stack& stack, Page& page, std::size_t from, const Expected& expected) {
  if (stack.reader == nullptr) return {};
  auto said = stack.reader->said(page.instance().pid(), from, expected,
                                 "the screen reader to be told \"" + expected.name + "\"");
  if (!said) return std::unexpected(said.error());
  page.log("said: " + said_text(*said));
  // Hearing the right words is not enough: a status bar that holds objects fails here even though
  // it matched.
  if (read_twice(*said)) {
    return std::unexpected(said_text(*said) + " holds objects of its own (" + said->parts +
                           "): a screen reader reads out each of them, then its description says them again");
  }
  return {};
}

// Fails when the text was said twice as well as when it was not said at all, and then lists
// everything heard since the mark.
Result<void> said_once(const Stack& stack, Page& page, std::size_t from, std::string_view text) {
  if (stack.reader == nullptr) return {};
  auto times = stack.reader->times_said(page.instance().pid(), from, text);
  if (!times) return std::unexpected(times.error());
  if (*times == 1) return {};
  std::string all;
  for (const std::string& said : stack.reader->spoken(page.instance().pid(), from)) all += "\n       " + said;
  return std::unexpected("\"" + std::string(text) + "\" was said " + std::to_string(*times) +
                         " times, not once; the screen reader said:" + (all.empty() ? " nothing" : all));
}

Result<void> choose_by_keyboard(const Stack& stack, Page& page, std::string_view chooser,
                                const std::filesystem::path& path) {
  // Taken before the script moves the focus, or the focus event could come ahead of the mark and
  // be missed.
  const auto from = mark(stack);
  // The script picks the visible button whose trimmed text is exactly the chooser's. It tells
  // "already" from "focused", because a button that has the focus raises no new focus event.
  auto focused = page.text_of(R"(
      const b = [...document.querySelectorAll('.screen button')]
        .find((n) => n.textContent.trim() === arguments[0] && n.offsetParent !== null);
      if (!b) return null;
      if (document.activeElement === b) return 'already';
      b.focus();
      return document.activeElement === b ? 'focused' : null;)",
                              "", "the focus on \"" + std::string(chooser) + "\"", {json::Value(chooser)});
  if (!focused) return std::unexpected(focused.error());
  if (*focused == "focused") {
    // Waited for only when the focus really moved; after "already" this would run into its time
    // limit.
    if (auto said = heard(stack, page, from, {"push button", std::string(chooser), "", true}); !said) return said;
  }
  // The path is given before the space is typed, because that key is what presses the focused
  // button.
  if (auto told = page.instance().answer_dialog(path); !told) return told;
  return page.instance().type_keys(" ");
}

// With a reader, types one char at a time and waits until the named field reports it before
// sending the next; this expects text of single-byte characters. Without a reader the whole text
// goes in at once.
Result<void> type_into(const Stack& stack, Page& page, std::string_view field, std::string_view text) {
  if (stack.reader == nullptr) return page.instance().type_keys(text);
  if (auto on = stack.reader->hear_typing(page.instance().pid(), true); !on) return on;
  for (const char key : text) {
    // A new mark for each key, so that in "aa" the second wait cannot be met by the first letter's
    // event.
    const auto from = stack.reader->mark();
    Result<void> went = page.instance().type_keys(std::string_view(&key, 1));
    if (went) went = stack.reader->typed(page.instance().pid(), from, field, std::string_view(&key, 1));
    // Typing is no longer listened to before the error goes back, so later checks are not slowed
    // by text events. The result of that request is dropped in favour of the first error.
    if (!went) {
      (void)stack.reader->hear_typing(page.instance().pid(), false);
      return went;
    }
  }
  if (auto off = stack.reader->hear_typing(page.instance().pid(), false); !off) return off;
  page.log("typed \"" + std::string(text) + "\" into \"" + std::string(field) + "\"");
  return {};
}

namespace {

// "=NAME" once the focused element's name is the one asked for (a name that
// only holds it, "Revoke…" for "Revoke", is another control); what has the
// focus otherwise.
constexpr const char* focused_name = R"(
  const a = document.activeElement;
  if (!a || a === document.body) return 'nothing';
  const name = (a.getAttribute('aria-label') || a.textContent).replace(/\s+/g, ' ').trim();
  return name === arguments[0] ? `=${name}` : `the focus on "${name}"`;)";

// The page's Tab stops as its own Tab handling counts them.
constexpr const char* first_and_last_stops = R"(
  const stops = [...document.querySelectorAll('a[href], button:not(:disabled), '
    + 'input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), summary, [tabindex]')]
    .filter((n) => n.tabIndex >= 0 && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden');
  if (stops.length < 2) return null;
  const name = (n) => (n.getAttribute('aria-label') || n.textContent).replace(/\s+/g, ' ').trim();
  stops[0].focus();
  return document.activeElement === stops[0] ? [name(stops[0]), name(stops.at(-1))] : null;)";

// Null while the focused block's title, or the focused control, is out of view.
constexpr const char* focused_in_view = R"(
  const a = document.activeElement;
  if (!a || a === document.body) return null;
  const title = a.matches('[aria-labelledby]') ? document.getElementById(a.getAttribute('aria-labelledby')) : null;
  const box = (title || a).getBoundingClientRect();
  const inView = box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
  return inView ? (title || a).textContent.trim() : null;)";

}  // namespace

// Presses Tab or Shift+Tab and checks the move twice: the page must name the focused element
// exactly, and the screen reader must then be told the same whole name, in any spoken role. The
// "=" in front keeps a matching name apart from the script's other answers, such as "nothing".
Result<void> tab_to(const Stack& stack, Page& page, bool shift, std::string_view to) {
  const std::string key = shift ? "Shift+Tab" : "Tab";
  const auto from = mark(stack);
  if (auto pressed = page.instance().press_tab(shift); !pressed) return pressed;
  auto moved = page.text_of(focused_name, "=" + std::string(to),
                            key + " to give the focus to \"" + std::string(to) + "\"", {json::Value(to)});
  if (!moved) return std::unexpected(moved.error());
  page.log(key + " went to \"" + std::string(to) + "\"");
  return heard(stack, page, from, {"", std::string(to), "", true});
}

// Focuses the first Tab stop and returns the names of the first and the last, in that order. On a
// page with stops Back, Name and Save the pair is Back and Save.
Result<std::pair<std::string, std::string>> focus_first_stop(Page& page) {
  auto got = wait_for<json::Value>(
      [&]() -> Result<std::optional<json::Value>> {
        auto value = page.run(first_and_last_stops);
        if (!value) return std::unexpected(value.error());
        // The script gives null while there are fewer than two stops or the focus did not take;
        // the empty optional says that there is no result yet.
        if (value->as_array() == nullptr) return std::optional<json::Value>{};
        return std::optional<json::Value>{std::move(*value)};
      },
      step_limit, "the focus on the page's first Tab stop");
  if (!got) return std::unexpected(got.error());
  const json::Array* names = got->as_array();
  // Both names are checked before they are dereferenced below, as as_string gives null for a value
  // of another type.
  if (names == nullptr || names->size() != 2 || (*names)[0].as_string() == nullptr ||
      (*names)[1].as_string() == nullptr) {
    return std::unexpected("the page's Tab stops are " + json_text(*got));
  }
  return std::pair{*(*names)[0].as_string(), *(*names)[1].as_string()};
}

// A step is shown as a status bar, and one that holds objects would be read out piece by piece and
// then again by its description. find fills parts with the roles of its children, so empty parts
// mean that it is read once.
Result<void> step_is_whole(const Stack& stack, Page& page, std::string_view step) {
  if (stack.reader == nullptr) return {};
  auto found = stack.reader->find(page.instance().pid(), "status bar", step);
  if (!found) return std::unexpected(found.error());
  if (!found->parts.empty()) {
    return std::unexpected("the step \"" + found->name + "\" holds objects of its own: " + found->parts);
  }
  return {};
}

Result<void> focus_in_view(Page& page) {
  // The script looks at the title named by aria-labelledby, or at the focused element itself if
  // there is none. Its whole height has to lie inside the window: a box from -5 to 20 is out of
  // view, one from 0 to 25 is in view.
  auto shown = page.text_of(focused_in_view, "", "the focused block's title in view");
  if (!shown) return std::unexpected(shown.error());
  page.log("in view: \"" + *shown + "\"");
  return {};
}

}  // namespace tuq::e2e
