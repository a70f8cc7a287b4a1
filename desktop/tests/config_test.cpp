/*
 * Checks the configuration layer from the deployment values up to what the web page and the
 * windows receive. Most tests start from the compiled deployment defaults, change a few values
 * through with_site or a fake environment, and compare the derived policy, script or window
 * settings with exact expected text. The policy tests pin the header's full wording, because its
 * sources depend on whether the site is a loopback address. The page script is also run in Node
 * where that is installed, since only a real engine shows that hostile values stay data. The grant
 * tests pin which window may call which facility operation.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvantis/config/app_config.h"
#include "korvantis/config/csp.h"
#include "korvantis/config/deployment.h"
#include "korvantis/config/grant.h"
#include "korvantis/config/page_config.h"

namespace kc = korvantis::config;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

kc::Deployment with_site(std::string site, std::string storage_host = "127.0.0.2",
                         std::uint16_t storage_port = 0) {
  kc::Deployment d = kc::compiled_deployment_defaults();
  d.site_url = std::move(site);
  d.object_storage.local_host = std::move(storage_host);
  d.object_storage.local_port = storage_port;
  return d;
}

// Cuts out one directive, from its name up to but not including the closing semicolon. If the
// policy has no connect-src, substr throws out_of_range, so a missing directive cannot pass as an
// empty one.
std::string connect_src(const std::string& policy) {
  auto start = policy.find("connect-src ");
  return policy.substr(start, policy.find(';', start) - start);
}

// Stands in for the process environment, so tests neither change it nor depend on it. The lambda
// owns the map and may outlive this call. An unset name gives nullopt while a name set to "" gives
// an empty string, and resolve_deployment treats the two differently.
kc::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The app config built from the compiled defaults carries the base policy unchanged, without the
// script-src that content_security_policy puts in.
TEST(ContentSecurityPolicy, BasePolicyIsTheExactText) {
  EXPECT_EQ(kc::kContentSecurityPolicy.size(), 222u);
  EXPECT_EQ(kc::kContentSecurityPolicy,
            "default-src 'self'; connect-src 'self' https: http://localhost:* ws://* wss://*; "
            "img-src 'self' blob: data: https: http:; media-src 'self' blob: https: http:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data: https:;");
  EXPECT_EQ(kc::build_app_config(kc::compiled_deployment_defaults()).content_security_policy,
            kc::kContentSecurityPolicy);
}

// With a loopback site the header gains a script-src holding the given hash, a nonce beside the
// style sources, and three connect sources: the site, its web socket form and the local object
// storage. The storage origin has port 8787 because with_site left its port at 0.
TEST(ContentSecurityPolicy, DemoHeaderCarriesHashesNonceAndLoopbackOrigins) {
  std::string policy = kc::content_security_policy(
      with_site("http://127.0.0.1:8787"), "bm9uY2U=",
      {"'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='"});
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' "
            "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='; "
            "connect-src 'self' https: http://localhost:* ws://* wss://* "
            "http://127.0.0.1:8787 ws://127.0.0.1:8787 http://127.0.0.2:8787; "
            "img-src 'self' blob: data: https: http:; media-src 'self' blob: https: http:; "
            "style-src 'self' 'unsafe-inline' 'nonce-bm9uY2U='; font-src 'self' data: https:;");
  for (const char* loosening : {"'unsafe-eval'", "'wasm-unsafe-eval'", ":*:", "*:*"})
    EXPECT_THAT(policy, Not(HasSubstr(loosening)));
}

TEST(ContentSecurityPolicy, ConnectSourcesExtendedOnlyForLoopbackSites) {
  const std::string base = "connect-src 'self' https: http://localhost:* ws://* wss://*";
  // The rows vary one thing at a time. A path or trailing slash is dropped from the origins. An
  // https site gets a wss source, yet its storage origin stays plain http with the site's port,
  // 8443. In the [::1] row the explicit storage port 7100 wins over the site's 7000, and in the
  // last row the empty storage host removes only the storage origin.
  struct Case {
    kc::Deployment deployment;
    std::string expected;
  } cases[] = {
      {with_site("https://drive.example.com"), base},
      {with_site("http://drive.example.com:8787"), base},
      {with_site("http://127.example.com:8787"), base},  // a name, not an address
      {with_site("http://128.0.0.1:8787"), base},
      {with_site("http://localhost:9000/"),
       base + " http://localhost:9000 ws://localhost:9000 http://127.0.0.2:9000"},
      {with_site("http://127.0.0.1:8787/api"),
       base + " http://127.0.0.1:8787 ws://127.0.0.1:8787 http://127.0.0.2:8787"},
      {with_site("https://127.0.0.1:8443"),
       base + " https://127.0.0.1:8443 wss://127.0.0.1:8443 http://127.0.0.2:8443"},
      {with_site("http://[::1]:7000", "127.0.0.2", 7100),
       base + " http://[::1]:7000 ws://[::1]:7000 http://127.0.0.2:7100"},
      {with_site("http://127.0.0.1:8787", ""),
       base + " http://127.0.0.1:8787 ws://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deployment.site_url);
    EXPECT_EQ(connect_src(kc::content_security_policy(c.deployment, "", {})), c.expected);
  }
}

// Even with no hashes the built policy names script-src 'self', which the base text leaves to
// default-src. With an empty nonce no nonce source is written, and 'unsafe-inline' remains the
// only addition for styles.
TEST(ContentSecurityPolicy, WithoutNonceStyleSourcesStayAsTheBasePolicy) {
  std::string policy = kc::content_security_policy(with_site("https://drive.example.com"), "", {});
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self'; connect-src 'self' https: "
            "http://localhost:* ws://* wss://*; img-src 'self' blob: data: https: http:; "
            "media-src 'self' blob: https: http:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data: https:;");
}

// Nonces and hashes are placed into the header as text, so a quote, space or semicolon could close
// the source and begin a new directive. The third value is well quoted but is no hash. The last
// one starts like a hash and ends with a quote, so looking at its two ends alone would not be
// enough to refuse it.
TEST(ContentSecurityPolicy, RefusesNoncesAndHashesThatWouldChangeTheHeader) {
  auto d = with_site("https://drive.example.com");
  EXPECT_THROW(kc::content_security_policy(d, "abc'; script-src *", {}), std::invalid_argument);
  EXPECT_THROW(kc::content_security_policy(d, "abc def", {}), std::invalid_argument);
  EXPECT_THROW(kc::content_security_policy(d, "", {"'unsafe-inline'"}), std::invalid_argument);
  EXPECT_THROW(kc::content_security_policy(d, "", {"'sha256-abc'; default-src *'"}),
               std::invalid_argument);
}

TEST(ContentSecurityPolicy, ScriptHashAndNonceForms) {
  EXPECT_EQ(kc::script_hash("console.log(1)"),
            "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
  EXPECT_EQ(kc::script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // Two nonces made in a row must differ, and a generated one must pass the same form check that
  // refuses the values in the test above.
  std::string a = kc::make_nonce(), b = kc::make_nonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_NO_THROW(kc::content_security_policy(with_site("https://x.example"), a, {}));
}

// The defaults are compiled in, so this comparison ties them to the JSON file whose path the build
// passes as a macro. A value changed on one side only fails here.
TEST(Deployment, CompiledDefaultsAreTheValuesOfDeploymentJson) {
  std::ifstream in(KORVANTIS_DEPLOYMENT_FILE);
  ASSERT_TRUE(in) << KORVANTIS_DEPLOYMENT_FILE;
  auto j = nlohmann::json::parse(in);
  const auto& d = kc::compiled_deployment_defaults();
  EXPECT_EQ(d.site_url, j["site_url"]);
  EXPECT_EQ(d.signing_key, j["signing_key"]);
  EXPECT_EQ(d.object_storage.local_host, j["object_storage"]["local_host"]);
  EXPECT_EQ(d.object_storage.host_suffixes,
            j["object_storage"]["host_suffixes"].get<std::vector<std::string>>());
  EXPECT_EQ(d.realtime.app_key, j["realtime"]["app_key"]);
  EXPECT_EQ(d.realtime.cluster, j["realtime"]["cluster"]);
  EXPECT_EQ(d.analytics.api_key, j["analytics"]["api_key"]);
  EXPECT_EQ(d.analytics.host, j["analytics"]["host"]);
  EXPECT_EQ(d.updater.endpoint, j["updater"]["endpoint"]);
  EXPECT_EQ(d.updater.pubkey, j["updater"]["pubkey"]);
  EXPECT_EQ(d.instagram.login_url, j["instagram"]["login_url"]);
  EXPECT_EQ(d.instagram.domain, j["instagram"]["domain"]);
  EXPECT_EQ(d.instagram.origins, j["instagram"]["origins"].get<std::vector<std::string>>());
  EXPECT_EQ(d.vault.envelope_salt, j["vault"]["envelope_salt"]);
  EXPECT_EQ(d.vault.password_prefix, j["vault"]["password_prefix"]);
}

TEST(Deployment, EnvironmentOverridesEachValue) {
  const auto& defaults = kc::compiled_deployment_defaults();
  // Variables that are not set leave the default in place, as the analytics host and the updater
  // endpoint show. The suffix list is split at commas, each part is trimmed and empty parts are
  // dropped, so " .a.test, .b.test ,," gives two entries.
  auto d = kc::resolve_deployment(
      defaults, env_of({{"KORVANTIS_SITE_URL", "http://127.0.0.1:41234"},
                        {"KORVANTIS_SIGNING_KEY", "k2"},
                        {"KORVANTIS_ANALYTICS_API_KEY", ""},
                        {"KORVANTIS_OBJECT_STORAGE_LOCAL_PORT", "41235"},
                        {"KORVANTIS_OBJECT_STORAGE_HOST_SUFFIXES", " .a.test, .b.test ,,"},
                        {"KORVANTIS_INSTAGRAM_ORIGINS", "http://127.0.0.1:5000"},
                        {"KORVANTIS_VAULT_PASSWORD_PREFIX", "p-"}}));
  EXPECT_EQ(d.site_url, "http://127.0.0.1:41234");
  EXPECT_EQ(d.signing_key, "k2");
  EXPECT_EQ(d.analytics.api_key, "");  // set but empty still overrides: analytics off
  EXPECT_EQ(d.analytics.host, defaults.analytics.host);
  EXPECT_EQ(d.object_storage.local_port, 41235);
  EXPECT_EQ(d.object_storage.host_suffixes, (std::vector<std::string>{".a.test", ".b.test"}));
  EXPECT_EQ(d.instagram.origins, std::vector<std::string>{"http://127.0.0.1:5000"});
  EXPECT_EQ(d.vault.password_prefix, "p-");
  EXPECT_EQ(d.vault.envelope_salt, defaults.vault.envelope_salt);
  EXPECT_EQ(d.updater.endpoint, defaults.updater.endpoint);
  // The explicit storage port 41235 is used here and not the site's 41234, while the host still
  // comes from the defaults.
  EXPECT_EQ(kc::local_object_storage_origin(d), "http://127.0.0.2:41235");
}

TEST(Deployment, UnusableValuesAreRefusedNamingTheVariable) {
  // Both 99999 and 70000 lie above the highest port, 65535. "80a" must fail as a whole, not be
  // read as 80 up to the letter. A storage host may not bring its own port, which has a separate
  // variable, nor a semicolon, since the host ends up in the policy header.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"KORVANTIS_SITE_URL", ""},
      {"KORVANTIS_SITE_URL", "127.0.0.1:8787"},
      {"KORVANTIS_SITE_URL", "javascript://x"},
      {"KORVANTIS_SITE_URL", "http://127.0.0.1:99999"},
      {"KORVANTIS_SITE_URL", "http://a b.test"},
      {"KORVANTIS_OBJECT_STORAGE_LOCAL_PORT", "80a"},
      {"KORVANTIS_OBJECT_STORAGE_LOCAL_PORT", "70000"},
      {"KORVANTIS_OBJECT_STORAGE_LOCAL_HOST", "127.0.0.2:80"},
      {"KORVANTIS_OBJECT_STORAGE_LOCAL_HOST", "127.0.0.2; script-src *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    try {
      kc::resolve_deployment(kc::compiled_deployment_defaults(), env_of({{c.name, c.value}}));
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the remaining values.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message has to name the variable, so that whoever set it can find it.
      EXPECT_THAT(e.what(), HasSubstr(c.name));
    }
  }
}

TEST(PageConfig, ScriptDefinesAFrozenObjectWithTheValuesAsData) {
  kc::Deployment d = with_site("http://127.0.0.1:8787");
  // Values that would break out of a naively spliced script.
  d.signing_key = "k\"); window.pwned = 1; (\"";
  d.analytics.host = "</script><script>window.pwned = 2</script>";
  // U+2028 ended a line inside string literals in older JavaScript, and a trailing backslash would
  // escape the closing quote if it were copied as it is.
  d.vault.password_prefix = "line\u2028break\\";
  std::string script = kc::page_config_script(d);
  // An HTML parser ends the script element at this tag even inside a JavaScript string, so the
  // text must not appear in any form of quoting. This check needs no Node and therefore comes
  // before the skip.
  EXPECT_THAT(script, Not(HasSubstr("</script>")));

  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const char* node = "node";
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/korvantis-page-config-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/check.js";
  {
    // The stream lives in its own block, so the file is flushed and closed before Node opens it.
    // Node has no window, so the check first makes it the global object. Replacing the config may
    // fail quietly or throw; in both cases the first object must still be there afterwards.
    std::ofstream out(path);
    out << "globalThis.window = globalThis;\n" << script
        << "\nconst c = window.__KORVANTIS_CONFIG__;\n"
           "'use strict';\n"
           "let ok = Object.isFrozen(c) && Object.isFrozen(c.objectStorage) &&\n"
           "  Object.isFrozen(c.objectStorage.hostSuffixes) && window.pwned === undefined;\n"
           "try { window.__KORVANTIS_CONFIG__ = {}; } catch (e) {}\n"
           "ok = ok && window.__KORVANTIS_CONFIG__ === c;\n"
           "process.stdout.write(JSON.stringify({ok, c}));\n";
  }
  std::string cmd = std::string(node) + " " + path;
  std::FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose waits for Node and gives its exit status, which is not 0 when the script has a syntax
  // error or throws.
  ASSERT_EQ(pclose(pipe), 0) << output;
  // The file goes first because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);

  auto result = nlohmann::json::parse(output);
  EXPECT_TRUE(result["ok"]);
  auto c = result["c"];
  // These values made the trip through the script, the engine and JSON, so equality shows that the
  // escaping lost or changed nothing.
  EXPECT_EQ(c["signingKey"], d.signing_key);
  EXPECT_EQ(c["analytics"]["host"], d.analytics.host);
  EXPECT_EQ(c["vault"]["passwordPrefix"], d.vault.password_prefix);
  EXPECT_EQ(c["siteUrl"], "http://127.0.0.1:8787");
  // The version is written out here, so raising the app's version means changing this line too.
  EXPECT_EQ(c["appVersion"], "1.4.1");
  EXPECT_EQ(c["objectStorage"]["localOrigin"], "http://127.0.0.2:8787");
  EXPECT_EQ(c["objectStorage"]["hostSuffixes"].size(), d.object_storage.host_suffixes.size());
  EXPECT_EQ(c["updater"]["endpoint"], d.updater.endpoint);
  // The instagram settings are in the deployment but are not handed to the page.
  EXPECT_FALSE(c.contains("instagram"));
}

TEST(Grant, HoldsTheOperationsOfEachFacilityOnce) {
  std::map<std::string_view, int> per_facility;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& op : kc::granted_operations()) {
    ++per_facility[op.facility];
    // insert reports false in second when the pair is already present, which is how a repeated
    // operation is found.
    EXPECT_TRUE(seen.insert({op.facility, op.operation}).second)
        << op.facility << "." << op.operation << " twice";
  }
  EXPECT_EQ(kc::granted_operations().size(), 156u);
  // The counts add up to the 156 above, so granting or removing an operation means changing both
  // its facility's number and the total.
  const std::map<std::string_view, int> expected = {
      {"app", 8},          {"autostart", 3}, {"biometry", 7}, {"clipboard", 1}, {"dialog", 3},  {"event", 4},
      {"fs", 25},          {"image", 5},     {"menu", 22},    {"notification", 16},
      {"path", 8},         {"process", 2},   {"resources", 1}, {"opener", 1}, {"tray", 12},
      {"updater", 4},      {"webview", 4},   {"window", 30},
  };
  EXPECT_EQ(per_facility, expected);
}

// The decision takes the window label, whether the content is local, and the exact names: "Window"
// and "Start_Dragging" differ from granted ones only in case and are refused. The transfer
// operations are allowed to the main window although the list counted in the test above has no
// such facility, so that list alone does not decide.
TEST(Grant, AllowsGrantedOperationsOnlyToTheTwoWindowsWithLocalContent) {
  struct Case {
    kc::CallSource source;
    std::string_view facility, operation;
    bool allowed;
  } cases[] = {
      {{"tray", true}, "window", "start_dragging", true},
      {{"main", true}, "fs", "read_dir", true},
      {{"main", true}, "updater", "check", true},
      {{"main", true}, "window", "show", false},  // window visibility goes through commands
      {{"tray", true}, "window", "hide", false},
      {{"main", true}, "clipboard", "read_text", true},
      {{"main", true}, "clipboard", "write_text", false},  // the page writes through its own clipboard
      {{"main", true}, "Window", "start_dragging", false},
      {{"main", true}, "window", "Start_Dragging", false},
      {{"main", true}, "read_file_chunk", "", false},  // own commands are not facility calls
      {{"main", false}, "fs", "read_dir", false},      // remote content
      {{"instagram-auth", true}, "fs", "read_dir", false},
      {{"", true}, "app", "version", false},
      // Files' bytes to and from object storage: the main window's own.
      {{"main", true}, "transfer", "put", true},
      {{"main", true}, "transfer", "get", true},
      {{"main", true}, "transfer", "cancel", true},
      {{"main", true}, "transfer", "send_small", true},
      {{"tray", true}, "transfer", "send_small", false},
      {{"tray", true}, "transfer", "put", false},
      {{"tray", true}, "transfer", "get", false},
      {{"main", false}, "transfer", "put", false},
      {{"instagram-auth", true}, "transfer", "get", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source.window_label) + " " + std::string(c.facility) + "." +
                 std::string(c.operation));
    EXPECT_EQ(kc::is_operation_allowed(c.source, c.facility, c.operation), c.allowed);
  }
}

TEST(AppConfig, WindowsInCreationOrderWithTheirProperties) {
  auto c = kc::build_app_config(kc::compiled_deployment_defaults());
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& main = c.windows[0];
  const auto& tray = c.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(tray.label, "tray");
  // Comparing addresses shows that window() points into c.windows and makes no copy, so the
  // pointer is good only while that vector is left as it is. An unknown label gives null.
  EXPECT_EQ(c.window("tray"), &tray);
  EXPECT_EQ(c.window("other"), nullptr);

  EXPECT_EQ(main.title, "Korvantis");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(std::tie(main.width, main.height), std::make_tuple(1080, 720));
  EXPECT_EQ(main.min_width, 600);
  EXPECT_EQ(main.min_height, 420);
  EXPECT_TRUE(main.center && main.resizable && main.decorations && main.transparent);
  EXPECT_FALSE(main.visible || main.always_on_top || main.skip_taskbar || main.drag_drop_enabled);
  EXPECT_EQ(main.title_bar_style, kc::TitleBarStyle::Overlay);
  EXPECT_TRUE(main.hidden_title);
  // Has to stop the test on failure, because the next check dereferences the effects.
  ASSERT_TRUE(main.window_effects);
  EXPECT_EQ(main.window_effects->effects,
            (std::vector<std::string>{"underWindowBackground", "micaDark"}));

  EXPECT_EQ(tray.title, "Korvantis Sync");
  // Both windows load the same page; the query is what tells the page that it is in the tray
  // window.
  EXPECT_EQ(tray.url, "index.html?window=tray");
  EXPECT_EQ(std::tie(tray.width, tray.height), std::make_tuple(380, 540));
  // Limits and position that are not set test as false, so the tray window has no size limits here
  // and no fixed x.
  EXPECT_FALSE(tray.min_width || tray.min_height || tray.max_width || tray.x);
  EXPECT_FALSE(tray.center || tray.resizable || tray.decorations || tray.visible);
  EXPECT_TRUE(tray.always_on_top && tray.skip_taskbar && tray.drag_drop_enabled &&
              tray.transparent);
  EXPECT_FALSE(tray.window_effects);

  for (const auto& w : c.windows) {
    EXPECT_TRUE(w.create && w.maximizable && w.minimizable && w.closable && w.focus &&
                w.focusable && w.shadow && w.javascript_enabled);
    EXPECT_EQ(w.theme, kc::Theme::Dark);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.use_https_scheme || w.zoom_hotkeys_enabled);
  }
  // At four bytes a pixel, 4096 bytes make 1024 pixels, the size of a 32 by 32 icon.
  EXPECT_EQ(c.default_window_icon_rgba.size(), 4096u);
}

TEST(AppConfig, UpdaterSettingsComeFromTheDeployment) {
  auto d = kc::compiled_deployment_defaults();
  d.updater.endpoint = "https://updates.example.com/latest.json";
  d.updater.pubkey = "cHVia2V5";
  auto c = kc::build_app_config(d);
  EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{"https://updates.example.com/latest.json"});
  EXPECT_EQ(c.updater.pubkey, "cHVia2V5");
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  EXPECT_EQ(c.identity.identifier, "com.belcomare.korvantis.desktop");

  // An endpoint that points at a local file is refused when the config is built, before an updater
  // could use it.
  d.updater.endpoint = "file:///etc/passwd";
  EXPECT_THROW(kc::build_app_config(d), std::invalid_argument);
}
