// The pages' scheme: zandorvine://localhost/… served from the embedded assets (with their headers, the
// content security policy among them), and navigation kept to it: a person's click on another address
// opens the system browser, anything else going elsewhere is refused.

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "os/os.hpp"
#include "shell/assets.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/permissions.hpp"

namespace shell::gtk {

namespace {

// Every path finishes the request exactly once, with an error or with a response. The body is
// handed to the stream without being copied, so it has to live as long as the stream reads from
// it.
void scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // own_page() wants the slash after the host, so the bare origin is matched on its own. A null
  // address becomes the empty string and is refused here, which is why uri can be used unchecked
  // below.
  if (!own_page(uri) && std::string_view(uri ? uri : "") != "zandorvine://localhost") {
    std::unique_ptr<GError, GErrorFree> err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host"));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  assets::Response r = assets::serve(uri);
  auto* body = new std::string(std::move(r.body));
  auto stream = adopt(g_memory_input_stream_new_from_data(body->data(), gssize(body->size()), nullptr));
  // Tying the string to the stream frees it when the last reference to the stream goes, which may
  // be well after this function has returned.
  g_object_set_data_full(G_OBJECT(stream.get()), "zdv-body", body,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), gint64(body->size())));
  webkit_uri_scheme_response_set_status(response.get(), guint(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void open_externally(std::string_view label, const std::string& uri) {
  if (!(uri.starts_with("http://") || uri.starts_with("https://"))) {
    debug_log::log(fmt::format("[security] navigation of window='{}' to a foreign address refused", label));
    return;
  }
  if (auto ok = permissions::check_open_url(uri); !ok) {
    debug_log::log(fmt::format("[security] {}", ok.error()));
    return;
  }
  if (auto ok = os::backend().opener.open_uri(uri); !ok)
    debug_log::log(fmt::format("[shell] opening a link in the browser failed: {}", ok.error()));
}

}  // namespace

// Has to run before a view of this context loads a page, or the first page would find no handler
// for its scheme.
void register_scheme(WebKitWebContext* context) {
  const std::string scheme(assets::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// FALSE leaves the decision to WebKit, TRUE says it was made here. A request for a new window is
// ignored even for one of our own pages; after a click such an address reaches open_externally(),
// which refuses it for not being http or https.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // only a person's click leaves for the browser; a page script cannot open one on its own
  if (webkit_navigation_action_is_user_gesture(action)) {
    open_externally(w->label_, uri ? uri : "");
  } else {
    debug_log::log(fmt::format("[security] navigation of window='{}' away from the application's pages refused",
                               w->label_));
  }
  return TRUE;
}

}  // namespace shell::gtk
