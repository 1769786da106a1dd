// The app:// scheme: the embedded web client's files, with the content
// security policy in the page's headers and in index.html itself.

#include <libsoup/soup.h>

#include "shell/assets.hpp"
#include "shell/desktop/shell_impl.hpp"
#include "shell/web_policy.hpp"

namespace shell {

namespace {

using Impl = DesktopShell::Impl;

// Puts the policy right after the first literal "<head>", whose length is the 6 below; a page
// without that exact tag comes back unchanged. Quotes are escaped because the policy sits inside a
// quoted attribute.
std::string insert_meta_csp(const std::string& html, const std::string& csp) {
  auto head = html.find("<head>");
  if (head == std::string::npos) return html;
  std::string escaped;
  for (char c : csp) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  return html.substr(0, head + 6) + "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         escaped + "\">" + html.substr(head + 6);
}

// Every refusal reaches WebKit as the same "not found" error; only the text differs.
void fail(WebKitURISchemeRequest* request, const char* why) {
  glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// The inflated file, inflated once and kept for the process.
glib::Bytes file_bytes(Impl& impl, const EmbeddedAsset& asset) {
  // Held while inflating too, so two requests for the same file cannot both do the work.
  std::lock_guard lk(impl.assets_mu);
  auto it = impl.inflated.find(asset.path);
  if (it == impl.inflated.end()) {
    auto content = inflate(asset);
    // A failure is not stored, so the next request tries again.
    if (!content) return nullptr;
    if (std::string(asset.path) == "/index.html") {
      *content = insert_meta_csp(*content, impl.options->content_security_policy);
    }
    // g_bytes_new copies the content, so the cached bytes do not depend on `content`. For
    // index.html they already include the policy, which is therefore inserted only once.
    it = impl.inflated
             .emplace(asset.path, glib::Bytes(g_bytes_new(content->data(), content->size())))
             .first;
  }
  // Takes a further reference for the caller; the cache keeps its own.
  return glib::Bytes(g_bytes_ref(it->second.get()));
}

// Answers one request: checks the address, finds the asset, gets its bytes from the cache and
// sends them with the headers. `data` is the Impl given at registration. Each failure ends the
// request through fail(), so that no load is left pending.
void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !is_app_uri(uri) || !impl->options->assets)
    return fail(request, "not a page of this app");
  const EmbeddedAsset* asset = impl->options->assets->find(raw_path ? raw_path : "/");
  if (!asset) return fail(request, "no such file in the app");
  glib::Bytes bytes = file_bytes(*impl, *asset);
  if (!bytes) return fail(request, "the app's file is damaged");

  // The stream holds its own reference to the bytes, so the data outlives this function for as
  // long as WebKit reads.
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = glib::adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace what set_content_type recorded, so the type goes in
  // again here; without it "nosniff" refuses every script.
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->options->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The web view may store the file but must check back before using it again.
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes over the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void DesktopShell::Impl::register_app_scheme() {
  // The handler gets a plain pointer to this Impl with no destroy function, so the Impl must live
  // as long as the context can serve requests.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         serve_app_request, this, nullptr);
  // Marked secure so that WebKit does not count these files as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(kAppScheme).c_str());
}

}  // namespace shell
