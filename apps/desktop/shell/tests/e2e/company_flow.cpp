// The company flow of the end-to-end test, in one program instance: the
// welcome screen, the company setup verified and saved, the administrator's
// development sign-in, a file protected for an organisation (acme itself: the
// dev service runs acme's key agent) under its "finance-only" policy and
// recorded, opened as a user of that organisation whom the policy allows,
// refused to one it leaves out, then revoked by the administrator and refused
// when opened again, with the audit trail at each stage. Tab and Shift+Tab
// are pressed on the X server's test keyboard at the page's ends and in the
// revoke question, and what takes the focus after an action is heard: a
// policy saved, an administrator added, an audit filter that finds nothing.
// An administrator added twice is refused from the field, which takes the
// letters typed next; what a chooser gave (the file, the signing key, the
// file to revoke) is said once as the description of its button, which
// keeps the focus.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "flows.hpp"

namespace tuq::e2e {

namespace {

namespace fs = std::filesystem;

// Any name signs in with the development provider; the e-mail is NAME@example.com.
const std::string admin_user = "acme-admin";
const std::string recipient_user = "alice";
// In the dev service's groups, bob is staff but not finance: the policy below leaves him out.
const std::string refused_user = "bob";
const std::string sent_policy = "finance-only";
// What the administrator adds: a policy no file is sent under, and a second administrator.
const std::string saved_policy = "legal-only";
const std::string added_admin = "carol";

class CompanyFlow : public Page {
 public:
  CompanyFlow(Instance& instance, Stack& stack) : Page(instance, stack.report), stack_(stack), service(stack.service) {}

  void steps() {
    step("the window's page starts on the welcome screen", [&]() -> Result<void> {
      if (auto watched = watch_errors(); !watched) return watched;
      auto hero = shown(".hero h1", "Quillora");
      if (!hero) return std::unexpected(hero.error());
      if (auto link = control("Company or test server setup"); !link) return std::unexpected(link.error());
      // The sign-in choices once the service has answered (or said why not).
      auto settled = text_of(R"(
        const area = document.querySelector('.providers');
        if (!area || area.textContent.includes('Connecting to the TUQ service')) return null;
        return 'settled';)",
                             "settled", "the welcome screen's sign-in choices");
      if (!settled) return std::unexpected(settled.error());
      return picture("welcome");
    });
    step("the setup screen takes the service's details", [&]() -> Result<void> {
      if (auto pressed = press("Company or test server setup"); !pressed) return pressed;
      if (auto title = title_is("Set up Quillora"); !title) return title;
      for (const auto& [caption, key] :
           std::vector<std::pair<std::string, std::string>>{{"TUQ service URL", "service_url"},
                                                            {"Registry key fingerprint", "registry_fingerprint"},
                                                            {"Your organization ID", "org_id"},
                                                            {"Sign-in client ID", "idp_client_id"}}) {
        if (auto filled = fill(caption, service.at(key)); !filled) return filled;
      }
      if (auto ticked = tick("Development mode (local test stack only: allows http and test users)"); !ticked) {
        return ticked;
      }
      auto typed = run(R"(return [...document.querySelectorAll('.screen input:not([type=checkbox])')]
                             .map((i) => i.value).join(' ');)");
      if (!typed) return std::unexpected(typed.error());
      const std::string expected = service.at("service_url") + " " + service.at("registry_fingerprint") + " " +
                                   service.at("org_id") + " " + service.at("idp_client_id");
      if (typed->as_string() == nullptr || *typed->as_string() != expected) {
        return std::unexpected("the fields hold " + e2e::json_text(*typed));
      }
      return picture("setup");
    });
    step_setup_saved();
    step_admin_outcomes();
    step_send_and_open();
    step_policy_refusal();
    step("the audit trail shows who opened the file and who was refused", [&]() -> Result<void> {
      if (auto trail = open_audit_trail(); !trail) return trail;
      if (auto row = audit_row("decryption authorized", recipient_user); !row) return row;
      if (auto row = audit_row("authorization failure", refused_user); !row) return row;
      auto chain = shown(".screen .note-ok", "Tamper-evident hash chain verified for the records shown.");
      if (!chain) return std::unexpected(chain.error());
      return picture("audit");
    });
    step("an audit filter that finds nothing says so from the filter", [&]() -> Result<void> {
      // The filter has the focus, a field the letters typed go into: an
      // event's name typed whole chooses it, "signature failure", of which
      // this flow has none.
      auto focused = text_of(R"(
        const filter = [...document.querySelectorAll('.screen input[list]')].find((s) => s.offsetParent !== null);
        filter?.focus();
        return filter && document.activeElement === filter ? 'focused' : null;)",
                             "focused", "the focus on the audit filter");
      if (!focused) return std::unexpected(focused.error());
      const auto since = mark(stack_);
      if (auto typed = instance().type_keys("signature failure"); !typed) return typed;
      const std::string nothing = "Nothing matches: the audit trail has no signature failure events.";
      if (auto shown_nothing = shown(".screen .note-info", nothing); !shown_nothing) {
        return std::unexpected(shown_nothing.error());
      }
      if (auto said = heard(stack_, *this, since, {"entry", "Show", nothing}); !said) return said;
      return picture("audit-nothing");
    });
    step_revoke();
    step("the audit trail shows the revocation and the refused open", [&]() -> Result<void> {
      if (auto trail = open_audit_trail(); !trail) return trail;
      if (auto row = audit_row("artifact revoked", admin_user); !row) return row;
      if (auto row = audit_row("revoked artifact access", recipient_user); !row) return row;
      return picture("audit-revoked");
    });
  }

  // The sender organisation's audit trail, under Admin, once the service has
  // answered it. The screen draws its tab row again when the sign-in check
  // answers: a press of a tab between the two halves of that drawing is
  // lost (the button pressed is gone when the pointer is released), so the
  // tab is pressed only once the screen shows who is signed in. The trail is
  // then what the service held when it answered, drawn once: it is read
  // after that answer, and not waited on for rows it was never asked for.
  Result<void> open_audit_trail() {
    if (auto went = nav("Admin"); !went) return went;
    if (auto title = title_is("Administration"); !title) return title;
    auto signed_in = shown(".screen .note-ok", "Signed in as " + admin_user + "@example.com");
    if (!signed_in) return std::unexpected(signed_in.error());
    if (auto pressed = press("Audit trail", "button[role=tab]"); !pressed) return pressed;
    auto answered = text_of(R"(
      const chosen = [...document.querySelectorAll('.screen button[role=tab]')]
        .find((b) => b.offsetParent !== null && b.getAttribute('aria-selected') === 'true');
      if (!chosen || chosen.textContent.trim() !== 'Audit trail') {
        return 'the tab chosen is ' + (chosen ? chosen.textContent.trim() : 'none');
      }
      const panel = [...document.querySelectorAll('.screen [role=tabpanel]')].find((p) => p.offsetParent !== null);
      if (panel?.querySelector('.panel')) return 'the trail failed: ' + panel.querySelector('.panel').textContent.trim();
      return panel && panel.textContent.includes('hash chain') ? 'answered' : 'the trail is loading';)",
                            "answered", "the audit trail's answer");
    if (!answered) return std::unexpected(answered.error());
    if (*answered != "answered") return std::unexpected(*answered);
    return {};
  }

  // The trail's row of one event of the sent file (the file shown by the
  // first 12 digits of its id), naming who did it.
  Result<void> audit_row(std::string_view event, std::string_view who) {
    const std::string file = artifact_id.substr(0, 12) + "…";
    auto rows = run(R"(
      const [event, file] = arguments;
      const rows = [...document.querySelectorAll('.screen tbody tr')]
        .filter((r) => r.offsetParent !== null)
        .map((r) => [...r.cells].map((c) => c.textContent.trim()));
      const row = rows.find((cells) => cells[2] === event && cells[4] === file);
      return row ? row.slice(2, 5).join(' | ')
                 : 'no such row; the trail shows: ' + rows.map((cells) => cells.slice(2, 5).join(' | ')).join('; ');)",
                    {json::Value(event), json::Value(file)});
    if (!rows) return std::unexpected(rows.error());
    const std::string* row = rows->as_string();
    if (row == nullptr) return std::unexpected("the audit trail's rows could not be read");
    const std::string expected = std::string(event) + " | " + std::string(who) + " | " + file;
    if (*row != expected) return std::unexpected("the audit trail shows \"" + *row + "\", not \"" + expected + "\"");
    return {};
  }

  // Verify and save, then the administrator's development sign-in.
  void step_setup_saved() {
    step("Verify checks the details with the registry key", [&]() -> Result<void> {
      const auto since = mark(stack_);
      if (auto pressed = press("Verify"); !pressed) return pressed;
      if (auto verified = panel_is("Verified with the registry key"); !verified) return verified;
      // The next step, inside the result, whose title is said as the focus
      // enters it, is described by what was verified.
      if (auto said = heard(stack_, *this, since, {"push button", "Save and continue", "Your organization"}); !said)
        return said;
      auto org = fact("Your organization");
      if (!org) return std::unexpected(org.error());
      if (org->find("(" + service.at("org_id") + ")") == std::string::npos) {
        return std::unexpected("the organisation shown is \"" + *org + "\"");
      }
      auto receive = fact("Can receive files");
      if (!receive) return std::unexpected(receive.error());
      if (*receive != "Yes") return std::unexpected("\"Can receive files\" says \"" + *receive + "\"");
      return picture("setup-verified");
    });
    step("Save and continue opens the company's Open screen", [&]() -> Result<void> {
      const auto since = mark(stack_);
      if (auto pressed = press("Save and continue"); !pressed) return pressed;
      if (auto title = title_is("Open a secure file"); !title) return title;
      if (auto said = heard(stack_, *this, since, {"landmark", "Open a secure file", "Double-click any .tuq file"});
          !said) {
        return said;
      }
      auto org = shown(".sidebar-foot", service.at("org_id"));
      if (!org) return std::unexpected(org.error());
      return picture("open");
    });
    // The system web view hands the page a keyboard's Shift+Tab by Tab's key
    // code alone: the page's own Tab handling still goes round at its ends.
    step("Shift+Tab from the first control goes round to the last, Tab back", [&]() -> Result<void> {
      auto stops = focus_first_stop(*this);
      if (!stops) return std::unexpected(stops.error());
      if (auto back = tab_to(stack_, *this, true, stops->second); !back) return back;
      return tab_to(stack_, *this, false, stops->first);
    });
    step("the administrator signs in with the development sign-in", [&]() -> Result<void> {
      if (auto went = nav("Admin"); !went) return went;
      if (auto title = title_is("Administration"); !title) return title;
      if (auto filled = fill("Test user", admin_user); !filled) return filled;
      if (auto pressed = press("Sign in"); !pressed) return pressed;
      auto signed_in = shown(".screen .note-ok", "Signed in as " + admin_user + "@example.com");
      if (!signed_in) return std::unexpected(signed_in.error());
      return picture("admin-signed-in");
    });
  }

  // Only the chosen admin tab is read as selected while the focus is in its
  // panel: the screen reader says a tab's state where the person meets it.
  Result<void> one_tab_selected(const std::string& chosen) {
    if (stack_.reader == nullptr) return {};
    std::string last;
    auto one = wait_for<bool>(
        [&]() -> Result<std::optional<bool>> {
          auto selected = stack_.reader->selected(instance().pid(), "page tab");
          if (!selected) return std::unexpected(selected.error());
          last.clear();
          for (const auto& name : *selected) last += (last.empty() ? "\"" : ", \"") + name + "\"";
          if (selected->size() == 1 && selected->front() == chosen) return std::optional<bool>{true};
          return std::optional<bool>{};
        },
        step_limit, "the tab \"" + chosen + "\" alone read as selected");
    if (!one) return std::unexpected(one.error() + " (read as selected: " + (last.empty() ? "none" : last) + ")");
    log("selected: \"" + chosen + "\" alone");
    return {};
  }

  // The administrator's changes are said where they were made.
  void step_admin_outcomes() {
    step("a saved policy is said, with its tab alone selected", [&]() -> Result<void> {
      if (auto tab = press("Policies", "button[role=tab]"); !tab) return tab;
      if (auto pressed = press("New policy…"); !pressed) return pressed;
      if (auto filled = fill("Name", saved_policy); !filled) return filled;
      if (auto filled = fill("Allowed groups", "legal"); !filled) return filled;
      const auto since = mark(stack_);
      if (auto pressed = press("Save policy"); !pressed) return pressed;
      const std::string saved = "Policy " + saved_policy + " is saved.";
      if (auto result = shown(".screen .note-ok", saved); !result) return std::unexpected(result.error());
      if (auto said = heard(stack_, *this, since, {"status bar", saved, ""}); !said) return said;
      if (auto entry = shown(".screen .policy", saved_policy); !entry) return std::unexpected(entry.error());
      if (auto one = one_tab_selected("Policies"); !one) return one;
      return picture("admin-policy-saved");
    });
    step("an added administrator is said", [&]() -> Result<void> {
      if (auto tab = press("Administrators", "button[role=tab]"); !tab) return tab;
      if (auto filled = fill("Add an administrator", added_admin); !filled) return filled;
      const auto since = mark(stack_);
      if (auto pressed = press("Add administrator"); !pressed) return pressed;
      const std::string added = added_admin + " is now an administrator.";
      if (auto result = shown(".screen .note-ok", added); !result) return std::unexpected(result.error());
      if (auto said = heard(stack_, *this, since, {"status bar", added, ""}); !said) return said;
      if (auto row = shown(".screen tbody td", added_admin); !row) return std::unexpected(row.error());
      if (auto one = one_tab_selected("Administrators"); !one) return one;
      return picture("admin-added");
    });
    // Enter in the field adds, as the button does; what the service refused
    // is said from the field, which keeps the focus and every letter typed
    // next.
    step("an administrator added twice is said from the field, which takes the letters typed next",
         [&]() -> Result<void> {
           const std::string field = "Add an administrator";
           if (auto filled = fill(field, added_admin); !filled) return filled;
           const auto since = mark(stack_);
           if (auto typed = instance().type_keys("\n"); !typed) return typed;
           // Said as a sentence: "Carol is already an administrator."
           const std::string already = " is already an administrator.";
           if (auto refused = shown(".screen .panel", already); !refused) return std::unexpected(refused.error());
           if (auto said = heard(stack_, *this, since, {"entry", field, already}); !said) return said;
           const std::string more = "-two";
           if (auto typed = type_into(stack_, *this, field, more); !typed) return typed;
           auto kept = text_of(field_value, "[" + added_admin + more + "]", "every letter typed after the refusal",
                               {json::Value(field)});
           if (!kept) return std::unexpected(kept.error());
           if (auto once = said_once(stack_, *this, since, already); !once) return once;
           return picture("admin-added-twice");
         });
  }

  // What a chooser gave is said as the description of the button that
  // chose it, once, and the button keeps the focus.
  Result<void> chosen_said(std::size_t since, const std::string& chooser, const std::string& chosen) {
    if (auto said = heard(stack_, *this, since, {"push button", chooser, chosen, true}); !said) return said;
    if (auto stayed = text_of(R"(return document.activeElement?.textContent.trim() === arguments[0] ? 'stayed'
                                   : `the focus on "${document.activeElement?.textContent.trim()}"`;)",
                              "stayed", "the focus to stay on " + chooser, {json::Value(chooser)});
        !stayed) {
      return std::unexpected(stayed.error());
    }
    return said_once(stack_, *this, since, chosen);
  }

  // What the flow sends, and what came of it.
  const std::string sent_text = "Quarterly figures, for acme's eyes only.\n";
  fs::path protected_file{};
  std::string artifact_id{};

  // The company sends a file to an organisation (its own: the dev service's
  // key agent is acme's), and a user of that organisation opens it.
  void step_send_and_open() {
    step("Protect & send takes the file, the recipient, the policy and the signing key", [&]() -> Result<void> {
      const auto going = mark(stack_);
      if (auto went = nav("Protect & send"); !went) return went;
      if (auto title = title_is("Protect & send"); !title) return title;
      // The screen has placed its focus before the person goes on.
      if (auto said = heard(stack_, *this, going, {"landmark", "Protect & send", ""}); !said) return said;
      const fs::path input = instance().home() / "figures.txt";
      std::ofstream(input) << sent_text;
      const auto choosing = mark(stack_);
      if (auto pressed = choose_by_keyboard(stack_, *this, "Choose file…", input); !pressed) return pressed;
      if (auto chosen = shown(".screen .note-ok", "Selected: figures.txt"); !chosen)
        return std::unexpected(chosen.error());
      if (auto said = chosen_said(choosing, "Choose file…", "Selected: figures.txt"); !said) return said;
      if (auto filled = fill("Organization ID", service.at("org_id")); !filled) return filled;
      // Leaving the field checks it: Tab goes on to Check, which keeps the
      // focus and is told what the check found.
      const auto leaving = mark(stack_);
      if (auto left = tab_to(stack_, *this, false, "Check"); !left) return left;
      if (auto checked = shown(".screen .note-ok", "verified by the registry"); !checked) {
        return std::unexpected(checked.error());
      }
      if (auto said = heard(stack_, *this, leaving, {"push button", "Check", "verified by the registry", true}); !said)
        return said;
      if (auto stayed = text_of("return document.activeElement?.textContent.trim() === 'Check' ? 'stayed' : null;",
                                "stayed", "the focus to stay on Check");
          !stayed) {
        return std::unexpected(stayed.error());
      }
      if (auto filled = fill("Recipient policy", sent_policy); !filled) return filled;
      // Recorded, so that the sender's organisation can revoke it later.
      if (auto ticked = tick("Record this file with the TUQ service (needs administrator sign-in on the Admin page)");
          !ticked) {
        return ticked;
      }
      const auto keying = mark(stack_);
      if (auto pressed = choose_by_keyboard(stack_, *this, "Choose…", service.at("signing_key_file")); !pressed)
        return pressed;
      if (auto key = shown(".screen span.mono", service.at("signing_key_file")); !key)
        return std::unexpected(key.error());
      if (auto said = chosen_said(keying, "Choose…", service.at("signing_key_file")); !said) return said;
      return picture("send");
    });
    step("Protect file writes the protected file", [&]() -> Result<void> {
      const auto since = mark(stack_);
      if (auto pressed = press("Protect file"); !pressed) return pressed;
      if (auto ready = panel_is("Protected and ready to send"); !ready) return ready;
      // The tall result takes the focus with its title in view.
      if (auto said = heard(stack_, *this, since, {"landmark", "Protected and ready to send", ""}); !said) return said;
      if (auto seen = focus_in_view(*this); !seen) return seen;
      auto file = fact("File");
      auto id = fact("Artifact ID");
      auto policy = fact("Policy");
      if (!file || !id || !policy) return std::unexpected(!file ? file.error() : !id ? id.error() : policy.error());
      if (*policy != sent_policy) return std::unexpected("the policy shown is \"" + *policy + "\"");
      auto recorded = fact("Recorded with service");
      if (!recorded) return std::unexpected(recorded.error());
      if (*recorded != "Yes") return std::unexpected("\"Recorded with service\" says \"" + *recorded + "\"");
      if (id->size() != 32) return std::unexpected("the artifact id shown is \"" + *id + "\"");
      protected_file = instance().home() / *file;
      artifact_id = *id;
      if (!fs::is_regular_file(protected_file)) return std::unexpected(protected_file.string() + " was not written");
      return picture("send-ready");
    });
    step("the recipient opens it with the development sign-in", [&]() -> Result<void> {
      if (auto went = nav("Open"); !went) return went;
      if (auto title = title_is("Open a secure file"); !title) return title;
      if (auto pressed = choose("Choose file…", protected_file.string()); !pressed) return pressed;
      auto from = fact("From");
      if (!from) return std::unexpected(from.error());
      if (!from->starts_with(service.at("org_id"))) return std::unexpected("the file is from \"" + *from + "\"");
      if (auto filled = fill("Test user", recipient_user); !filled) return filled;
      if (auto shot = picture("open-confirm"); !shot) return shot;
      const auto since = mark(stack_);
      if (auto pressed = press("Open securely"); !pressed) return pressed;
      if (auto opened = panel_is("File opened"); !opened) return opened;
      // The result is said. Each step is said as it starts too, but the steps
      // of a 41-byte file may all end before the web view has told the bus
      // about one, however loaded the machine is: a step that lasts (waiting
      // for the sender's approval) is heard in the personal flow.
      if (auto said = heard(stack_, *this, since, {"landmark", "File opened", "figures.txt"}); !said) return said;
      if (auto whole = step_is_whole(stack_, *this, "Checking the file"); !whole) return whole;
      auto saved = fact("Saved to");
      if (!saved) return std::unexpected(saved.error());
      const auto content = file_bytes(*saved);
      if (!content) return std::unexpected(*saved + " cannot be read");
      if (*content != sent_text) return std::unexpected(*saved + " holds \"" + *content + "\"");
      return picture("opened");
    });
  }

  // Opens the protected file as a user of the recipient organisation, up to the answer.
  Result<void> open_as_recipient(const std::string& user = recipient_user) {
    if (auto went = nav("Open"); !went) return went;
    if (auto title = title_is("Open a secure file"); !title) return title;
    if (auto pressed = choose("Choose file…", protected_file.string()); !pressed) return pressed;
    if (auto filled = fill("Test user", user); !filled) return filled;
    return press("Open securely");
  }

  // A user whom the file's policy does not allow signs in and is refused.
  void step_policy_refusal() {
    step("a user the policy leaves out is refused", [&]() -> Result<void> {
      const auto since = mark(stack_);
      if (auto opened = open_as_recipient(refused_user); !opened) return opened;
      if (auto refused = panel_is("You're not allowed to open this file"); !refused) return refused;
      if (auto said =
              heard(stack_, *this, since,
                    {"notification", "You're not allowed to open this file", "policy doesn't allow your account"});
          !said) {
        return said;
      }
      auto body = shown(".screen .panel .panel-body", "policy doesn't allow your account");
      if (!body) return std::unexpected(body.error());
      if (*body !=
          "You signed in, but your organization's policy doesn't allow your account to open this file. "
          "Nothing was decrypted. If you think you should have access, contact your administrator.") {
        return std::unexpected("the panel says \"" + *body + "\"");
      }
      if (auto shot = picture("open-not-allowed"); !shot) return shot;
      // What replaced the pressed button takes the focus.
      const auto again = mark(stack_);
      if (auto pressed = press("Open another file"); !pressed) return pressed;
      return heard(stack_, *this, again, {"landmark", "Open a secure file", "Double-click any .tuq file"});
    });
  }

  // The sender's administrator revokes the file; the recipient can no longer open it.
  void step_revoke() {
    step("the administrator revokes the file", [&]() -> Result<void> {
      if (auto went = nav("Admin"); !went) return went;
      if (auto title = title_is("Administration"); !title) return title;
      auto signed_in = shown(".screen .note-ok", "Signed in as " + admin_user + "@example.com");
      if (!signed_in) return std::unexpected(signed_in.error());
      if (auto tab = press("Revoke a file", "button[role=tab]"); !tab) return tab;
      const auto choosing = mark(stack_);
      if (auto pressed = choose_by_keyboard(stack_, *this, "Choose .tuq…", protected_file); !pressed) return pressed;
      auto target = text_of("return document.querySelector('.screen input.mono')?.value || null;",
                            protected_file.string(), "the file to revoke");
      if (!target) return std::unexpected(target.error());
      if (auto said = chosen_said(choosing, "Choose .tuq…", "Selected: " + protected_file.filename().string()); !said)
        return said;
      const auto asking = mark(stack_);
      if (auto pressed = press("Revoke…"); !pressed) return pressed;
      if (auto asked = panel_is("Revoke this file?"); !asked) return asked;
      // The question starts on Cancel and keeps the focus within itself,
      // both ways round.
      if (auto said = heard(stack_, *this, asking, {"push button", "Cancel", "", true}); !said) return said;
      if (auto round = tab_to(stack_, *this, true, "Revoke"); !round) return round;
      if (auto round = tab_to(stack_, *this, true, "Cancel"); !round) return round;
      if (auto round = tab_to(stack_, *this, false, "Revoke"); !round) return round;
      const auto since = mark(stack_);
      if (auto pressed = press("Revoke"); !pressed) return pressed;
      auto revoked = shown(".screen .note-ok", "Revoked ");
      if (!revoked) return std::unexpected(revoked.error());
      // A file chosen by its path is named as well as its ID.
      const std::string told = "Revoked " + protected_file.filename().string() + " (" + artifact_id + ").";
      if (!revoked->ends_with(told)) return std::unexpected("the page says \"" + *revoked + "\"");
      // What was done is said, not the button that asked.
      if (auto said = heard(stack_, *this, since, {"status bar", told, ""}); !said) return said;
      return picture("revoked");
    });
    step("the revoked file no longer opens", [&]() -> Result<void> {
      if (auto opened = open_as_recipient(); !opened) return opened;
      if (auto refused = panel_is("Access to this file has ended"); !refused) return refused;
      // The step that failed is marked on the timeline.
      auto failed = run("return document.querySelectorAll('.timeline li.is-failed').length;");
      if (!failed) return std::unexpected(failed.error());
      if (failed->as_number() == nullptr || failed->as_number()->as_u64() != 1u) {
        return std::unexpected("failed steps on the timeline: " + e2e::json_text(*failed));
      }
      return picture("open-revoked");
    });
  }

 private:
  Stack& stack_;
  const std::map<std::string, std::string>& service;
};

}  // namespace

void handoff_flow(Stack& stack) {
  auto instance = stack.start("handoff", false, {}, true);
  if (!instance) {
    stack.report.failures.push_back("handoff: " + instance.error());
    return;
  }
  Page page(**instance, stack.report);
  const fs::path downloads = page.instance().home() / "Downloads";
  const auto set_up_to_open = [](std::string_view name) { return "Set up this computer to open " + std::string(name); };
  // The words of each file named as waiting for the set-up, in their order.
  constexpr const char* waiting_names = R"(
      return [...document.querySelectorAll('.waiting-file > span:last-child')].map((s) => s.textContent).join(' | ');)";
  // Each file handed over before the set-up is named as it comes, the first
  // one kept as the next comes.
  page.step("files handed over before the set-up are each named on the first screen, and said", [&]() -> Result<void> {
    if (auto watched = page.watch_errors(); !watched) return watched;
    if (auto hero = page.shown(".hero h1", "Quillora"); !hero) return std::unexpected(hero.error());
    // The welcome screen has placed its focus once the service answered.
    auto settled = page.text_of(R"(
        const area = document.querySelector('.providers');
        if (!area || area.textContent.includes('Connecting to the TUQ service')) return null;
        return 'settled';)",
                                "settled", "the welcome screen's sign-in choices");
    if (!settled) return std::unexpected(settled.error());
    // Where the service did not answer (this program's own service is none
    // of the test's), what it said has the focus: the file's name takes it,
    // and says that again rather than cutting it short.
    auto refused = page.run("return Boolean(document.querySelector('.providers [role=alert]'));");
    if (!refused) return std::unexpected(refused.error());
    const bool unreachable = refused->as_bool() != nullptr && *refused->as_bool();
    auto since = mark(stack);
    if (auto handed = page.instance().hand_over(downloads / "brief.tuq"); !handed) return handed;
    if (auto shown = page.shown(".waiting-file", set_up_to_open("brief.tuq")); !shown)
      return std::unexpected(shown.error());
    if (auto said =
            heard(stack, page, since, {"status bar", set_up_to_open("brief.tuq"), unreachable ? "didn't respond" : ""});
        !said)
      return said;
    since = mark(stack);
    if (auto handed = page.instance().hand_over(downloads / "plan.tuq"); !handed) return handed;
    if (auto said = heard(stack, page, since, {"status bar", set_up_to_open("plan.tuq"), ""}); !said) return said;
    auto named = page.text_of(waiting_names, set_up_to_open("brief.tuq") + " | " + set_up_to_open("plan.tuq"),
                              "both files named");
    if (!named) return std::unexpected(named.error());
    return page.picture("waiting-file");
  });
  // A page loaded again after its process ended still names each one, said
  // with its notice, and says after them a refusal the service gave meanwhile.
  page.step("files handed over before the set-up are still named after the page was killed", [&]() -> Result<void> {
    const auto since = mark(stack);
    if (auto killed = page.instance().kill_page(); !killed) return killed;
    if (auto notice = page.shown(".restored-notice", "This window was reloaded"); !notice)
      return std::unexpected(notice.error());
    if (auto watched = page.watch_errors(); !watched) return watched;
    auto named = page.text_of(waiting_names, set_up_to_open("brief.tuq") + " | " + set_up_to_open("plan.tuq"),
                              "both files still named");
    if (!named) return std::unexpected(named.error());
    if (auto said = heard(stack, page, since,
                          {"notification", "This window was reloaded",
                           set_up_to_open("brief.tuq") + ". " + set_up_to_open("plan.tuq")});
        !said)
      return said;
    return page.picture("waiting-files-after-a-reload");
  });
  page.step("a service that can't be reached is said on the set-up, the file still named", [&]() -> Result<void> {
    if (auto pressed = page.press("Company or test server setup"); !pressed) return pressed;
    if (auto title = page.title_is("Set up Quillora"); !title) return title;
    // Nothing listens there.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
    for (const auto& [caption, value] : std::vector<std::pair<std::string, std::string>>{
             {"TUQ service URL", nowhere},
             {"Registry key fingerprint", stack.service.at("registry_fingerprint")},
             {"Your organization ID", stack.service.at("org_id")},
             {"Sign-in client ID", stack.service.at("idp_client_id")}}) {
      if (auto filled = page.fill(caption, value); !filled) return filled;
    }
    if (auto ticked = page.tick("Development mode (local test stack only: allows http and test users)"); !ticked) {
      return ticked;
    }
    const auto since = mark(stack);
    if (auto pressed = page.press("Verify"); !pressed) return pressed;
    if (auto refused = page.panel_is("Can't reach the TUQ service"); !refused) return refused;
    if (auto said = heard(stack, page, since, {"notification", "Can't reach the TUQ service", "didn't respond"}); !said)
      return said;
    if (auto shown = page.shown(".waiting-file", "plan.tuq"); !shown) return std::unexpected(shown.error());
    if (auto shown = page.shown(".waiting-file", "brief.tuq"); !shown) return std::unexpected(shown.error());
    return page.picture("waiting-file-unreachable");
  });
  // This instance shows the program's own chooser, which takes the keyboard
  // from the window: what the choice brings is said once the window has it back.
  page.step("a configuration file chosen in the native chooser fills the set-up, and is said", [&]() -> Result<void> {
    // The configuration the development service wrote for acme's computers.
    const fs::path config = stack.service.at("config");
    const auto since = mark(stack);
    if (auto chosen = page.choose("Import config file…", config); !chosen) return chosen;
    const std::string imported = "Details imported. Verify them before saving.";
    // What the last Verify said stays until the import answers.
    if (auto shown = page.shown(".screen .msg .note", imported); !shown) return std::unexpected(shown.error());
    if (auto said = heard(stack, page, since, {"status bar", imported, "", true}); !said) return said;
    auto url = page.text_of("return document.querySelector('.screen input[type=url]')?.value ?? null;",
                            stack.service.at("service_url"), "the imported service URL");
    if (!url) return std::unexpected(url.error());
    return {};
  });
  // The last file handed over before the set-up is checked, and the one
  // before it waits its turn, said once on the screen the last one took.
  page.step("the set-up saved, the last file handed over before it is checked, the other waits", [&]() -> Result<void> {
    if (auto pressed = page.press("Verify"); !pressed) return pressed;
    if (auto verified = page.panel_is("Verified with the registry key"); !verified) return verified;
    const auto since = mark(stack);
    if (auto pressed = page.press("Save and continue"); !pressed) return pressed;
    if (auto head = page.shown(".screen .file-head h1", "plan.tuq"); !head) return std::unexpected(head.error());
    const std::string waits = "brief.tuq is waiting to be opened";
    if (auto shown = page.shown(".handed-file h3", waits); !shown) return std::unexpected(shown.error());
    // Shown comes before said: wait until it is heard, then count.
    if (auto said = heard(stack, page, since, {"", "", waits}); !said) return said;
    if (auto once = said_once(stack, page, since, waits); !once) return once;
    return page.picture("waiting-file-after-the-set-up");
  });
  // A file handed over while the person chooses another in the chooser
  // cancels nothing: the chosen one is checked, the handed one waits above
  // the screen until the person opens it.
  page.step("a file handed over while the chooser is open waits for the choice, then its turn", [&]() -> Result<void> {
    fs::create_directories(downloads);
    const fs::path chosen = downloads / "report.tuq";
    std::ofstream(chosen, std::ios::binary) << "not a protected file";
    if (auto went = page.nav("Open"); !went) return went;
    if (auto title = page.title_is("Open a secure file"); !title) return title;
    // No answer is given to the chooser yet: it stays open.
    if (auto pressed = page.press("Choose file…"); !pressed) return pressed;
    if (auto handed = page.instance().hand_over(downloads / "notes.tuq"); !handed) return handed;
    if (auto title = page.title_is("Open a secure file"); !title) return title;
    if (auto told = page.instance().answer_dialog(chosen); !told) return told;
    if (auto head = page.shown(".screen .file-head h1", "report.tuq"); !head) return std::unexpected(head.error());
    if (auto waits = page.shown(".handed-file", "notes.tuq is waiting to be opened"); !waits)
      return std::unexpected(waits.error());
    if (auto shot = page.picture("handed-file-waits"); !shot) return shot;
    if (auto pressed = page.press("Open notes.tuq"); !pressed) return pressed;
    if (auto head = page.shown(".screen .file-head h1", "notes.tuq"); !head) return std::unexpected(head.error());
    return {};
  });
  // Each file handed over waits its turn, and a page loaded again after its
  // process ended still offers each one, said with its notice.
  page.step("files handed over one after another each wait, and still wait after the page was killed",
            [&]() -> Result<void> {
              if (auto went = page.nav("Open"); !went) return went;
              if (auto pressed = page.press("Choose file…"); !pressed) return pressed;
              for (const char* name : {"b1.tuq", "b2.tuq"}) {
                if (auto handed = page.instance().hand_over(downloads / name); !handed) return handed;
              }
              if (auto told = page.instance().answer_dialog(downloads / "report.tuq"); !told) return told;
              for (const char* name : {"b1.tuq", "b2.tuq"}) {
                if (auto waits = page.shown(".handed-file", std::string(name) + " is waiting to be opened"); !waits)
                  return std::unexpected(waits.error());
              }
              const auto since = mark(stack);
              if (auto killed = page.instance().kill_page(); !killed) return killed;
              if (auto notice = page.shown(".restored-notice", "This window was reloaded"); !notice)
                return std::unexpected(notice.error());
              if (auto watched = page.watch_errors(); !watched) return watched;
              auto waiting = page.text_of(R"(
                  return [...document.querySelectorAll('.handed-file h3')].map((h) => h.textContent).join(' | ');)",
                                          "b1.tuq is waiting to be opened | b2.tuq is waiting to be opened",
                                          "the handed files still waiting");
              if (!waiting) return std::unexpected(waiting.error());
              if (auto said = heard(stack, page, since,
                                    {"notification", "This window was reloaded", "b2.tuq is waiting to be opened"});
                  !said)
                return said;
              return page.picture("handed-files-wait-after-a-reload");
            });
}

// A company computer of its own, against a service of its own: its
// administrator signs in, then the service stops answering for a while (its
// process held stopped): the audit trail chosen then says so from its tab,
// which has the focus, and Try again once it answers again keeps the focus
// in the tab's pane, saying what it found. Gone, the service leaves Admin
// saying that nobody answered, with Try again, rather than asking for a
// sign-in nobody refused.
void unanswered_admin_flow(Stack& stack) {
  const fs::path computer = stack.folder / "unanswered";
  auto service = spawn({stack.dev_service.string(), "--config", (computer / "program" / "config.toml").string()},
                       SpawnOptions{.pipe_out = true});
  if (!service) {
    stack.report.failures.push_back("unanswered: " + service.error());
    return;
  }
  ChildLines output(service->out);
  if (auto ready = output.wait_for_line([](const std::string& line) { return line == "ready"; }, 0, step_limit,
                                        "a second tuq-dev-service to say ready");
      !ready) {
    stack.report.failures.push_back("unanswered: " + ready.error());
    stop(*service);
    return;
  }
  auto instance = stack.start("unanswered", false, {}, false);
  if (!instance) {
    stack.report.failures.push_back("unanswered: " + instance.error());
    stop(*service);
    return;
  }
  Page page(**instance, stack.report);
  page.step("the administrator of a second computer signs in", [&]() -> Result<void> {
    if (auto watched = page.watch_errors(); !watched) return watched;
    if (auto title = page.title_is("Open a secure file"); !title) return title;
    if (auto went = page.nav("Admin"); !went) return went;
    if (auto title = page.title_is("Administration"); !title) return title;
    if (auto filled = page.fill("Test user", admin_user); !filled) return filled;
    if (auto pressed = page.press("Sign in"); !pressed) return pressed;
    auto signed_in = page.shown(".screen .note-ok", "Signed in as " + admin_user + "@example.com");
    if (!signed_in) return std::unexpected(signed_in.error());
    return {};
  });
  page.step("with the service silent, the audit trail's failure is said from its tab", [&]() -> Result<void> {
    // Held, it takes the requests and answers none: each waits for its time limit.
    if (::kill(service->pid, SIGSTOP) != 0) return std::unexpected(std::string("SIGSTOP: ") + std::strerror(errno));
    // It answers again at the end of the step, however the step ends.
    struct Held {
      GPid pid;
      explicit Held(GPid held) : pid(held) {}
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() { ::kill(pid, SIGCONT); }
    } const held{service->pid};
    const auto since = mark(stack);
    if (auto pressed = page.press("Audit trail", "button[role=tab]"); !pressed) return pressed;
    const std::string silent = "didn't respond";
    auto told = page.text_of("return document.querySelector('.screen .panel')?.textContent ?? '';", silent,
                             "the audit trail's failure");
    if (!told) return std::unexpected(told.error());
    if (auto said = heard(stack, page, since, {"", "Audit trail", silent}); !said) return said;
    return page.picture("admin-audit-unanswered");
  });
  page.step("answering again, Try again keeps the focus in the pane and says the trail", [&]() -> Result<void> {
    const auto since = mark(stack);
    if (auto pressed = page.press("Try again"); !pressed) return pressed;
    const std::string verified = "Tamper-evident hash chain verified";
    if (auto said = heard(stack, page, since, {"", verified, ""}); !said) return said;
    auto inside = page.text_of(R"(
        const pane = document.querySelector('[role=tabpanel]');
        return pane && pane.contains(document.activeElement) ? document.activeElement.textContent : 'elsewhere';)",
                               verified, "the focus on the trail's result, in its pane");
    if (!inside) return std::unexpected(inside.error());
    return {};
  });
  page.step("with the service gone, Admin says it didn't respond, with Try again and no sign-in form",
            [&]() -> Result<void> {
              stop(*service);
              if (auto went = page.nav("Open"); !went) return went;
              if (auto title = page.title_is("Open a secure file"); !title) return title;
              const std::string silent = "didn't respond";
              for (const bool again : {false, true}) {
                const auto since = mark(stack);
                if (again) {
                  if (auto pressed = page.press("Try again"); !pressed) return pressed;
                } else {
                  if (auto went = page.nav("Admin"); !went) return went;
                  if (auto title = page.title_is("Administration"); !title) return title;
                }
                if (auto told = page.shown(".screen .panel", silent); !told) return std::unexpected(told.error());
                // Where a screen reader that asks finds the focus: on what
                // was told, in its words.
                if (stack.reader != nullptr) {
                  std::string last;
                  auto there = wait_for<bool>(
                      [&]() -> Result<std::optional<bool>> {
                        auto focus = stack.reader->focused(page.instance().pid());
                        if (!focus) return std::unexpected(focus.error());
                        last = focus->role + " \"" + focus->name + "\" (" + focus->description + ")";
                        if (focus->description.find(silent) != std::string::npos) return std::optional<bool>{true};
                        return std::optional<bool>{};
                      },
                      step_limit, "the focus on what was told");
                  if (!there) return std::unexpected(there.error() + "; the focus is on " + last);
                }
                if (auto said = heard(stack, page, since, {"", "", silent}); !said) return said;
                if (auto once = said_once(stack, page, since, silent); !once) return once;
                auto form = page.run(R"(
                  const shown = (n) => n.offsetParent !== null;
                  const buttons = [...document.querySelectorAll('.screen button')].filter(shown)
                    .map((b) => b.textContent.trim());
                  if (!buttons.includes('Try again')) return 'no Try again among ' + JSON.stringify(buttons);
                  if (buttons.includes('Sign in')) return 'a sign-in form';
                  return 'told';)");
                if (!form) return std::unexpected(form.error());
                if (form->as_string() == nullptr || *form->as_string() != "told")
                  return std::unexpected("Admin shows " + e2e::json_text(*form));
              }
              return page.picture("admin-unanswered");
            });
  stop(*service);
}

void company_flow(Stack& stack) {
  auto instance = stack.start("company", false, {}, false);
  if (!instance) {
    stack.report.failures.push_back("company: " + instance.error());
    return;
  }
  CompanyFlow flow(**instance, stack);
  flow.steps();
}

}  // namespace tuq::e2e
