// bare_reply_handler <script.js> <args-json>
//
// The reference of the bridge benchmark: a bare WebKitGTK window whose
// script-message handler "bridge" replies at once, with nothing of the
// program around it. It answers {"cmd": "null"} with null and
// {"cmd": "bytes", "size": n} with {"$bytes": <base64 of n bytes>}, built the
// cheapest way the public API offers (the text made once per size, ahead of
// the measurement); {"cmd": "bytes_json", "size": n} gives the same answer
// the way a reply handler that speaks JSON text does: the value written out as
// JSON and parsed again by the page's engine. The page runs the benchmark's script with `post`, `args`
// and `done` defined; what the script hands to done() is printed as JSON and
// the program ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

std::map<gint64, std::string>& texts() {
  static std::map<gint64, std::string> by_size;
  return by_size;
}

const std::string& base64_of(gint64 size) {
  auto it = texts().find(size);
  if (it != texts().end()) return it->second;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::mt19937 gen(17);
  for (char& c : bytes) c = static_cast<char>(gen());
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  it = texts().emplace(size, text).first;
  g_free(text);
  return it->second;
}

// {"$bytes": text} as the page's object, made directly or through JSON text.
JSCValue* bytes_answer(JSCContext* context, const std::string& text, bool through_json) {
  if (through_json) return jsc_value_new_from_json(context, nlohmann::json{{"$bytes", text}}.dump().c_str());
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* string = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  JSCValue* answer = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(answer, "$bytes", string);
  g_object_unref(string);
  return answer;
}

gboolean on_bridge(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  gchar* name = jsc_value_to_string(cmd);
  const bool through_json = g_strcmp0(name, "bytes_json") == 0;
  JSCValue* answer = nullptr;
  if (through_json || g_strcmp0(name, "bytes") == 0) {
    JSCValue* size = jsc_value_object_get_property(message, "size");
    answer = bytes_answer(context, base64_of(static_cast<gint64>(jsc_value_to_double(size))), through_json);
    g_object_unref(size);
  } else {
    answer = jsc_value_new_null(context);
  }
  g_free(name);
  g_object_unref(cmd);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer loop) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The page's script, with the three names the benchmark's script expects.
std::string page(const std::string& script, const std::string& args) {
  return "<!doctype html><html><body><script>\n"
         "const post = m => window.webkit.messageHandlers.bridge.postMessage(m);\n"
         "const done = r => window.webkit.messageHandlers.done.postMessage(JSON.stringify(r));\n"
         "const args = " + args + ";\n"
         "(async () => {\n" + script + "\n})().catch(e => done({error: String(e)}));\n"
         "</script></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_reply_handler <script.js> <args-json>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Made before the measurement starts, as the program has its bytes on disk.
  for (gint64 size : {gint64(8) << 20, gint64(1) << 20}) base64_of(size);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bridge", nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "done");
  g_signal_connect(ucm, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge), nullptr);
  g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done), loop);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page(read_all(argv[1]), argv[2]).c_str(), "http://localhost/");
  g_main_loop_run(loop);
  return 0;
}
