// Trace export set-up: builds a tracer provider around one exporter and
// installs, once per process, the facade subscriber that turns the
// facade's spans into OTLP spans. The subscriber sends every finished span
// to whatever provider the slot holds at that moment, so a later set-up or a
// shutdown followed by a set-up never strands spans on a dead provider.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tracing/provider.hpp"

namespace qv::tracing {

class TracingInitError : public std::exception {
 public:
  enum class Kind { ExporterBuild, ProviderBuild, SubscriberInit };
  TracingInitError(Kind kind, const std::string& text);
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string display_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The LangSmith traces endpoint; a setting so tests can aim it elsewhere.
inline constexpr const char* kLangsmithTracesUrl = "https://api.smith.langchain.com/otel/v1/traces";

TracerProviderPtr build_otlp_grpc_provider(const std::string& endpoint, const std::string& service_name);
// The gRPC base URL, env variables first (used unchanged).
std::string resolve_grpc_endpoint(const std::string& endpoint);
TracerProviderPtr build_otlp_http_provider(const std::string& endpoint, const std::string& service_name,
                                           const HeaderList& headers);
// Always the given traces URL (never the OTLP endpoint variables), so the
// key goes nowhere else.
TracerProviderPtr build_langsmith_provider(const std::string& api_key, const std::string& project_name,
                                           const std::string& traces_url = kLangsmithTracesUrl);
TracerProviderPtr build_stdout_provider(const std::string& service_name);

// Makes `provider` the one spans go to and installs the facade subscriber
// the first time.
TracerProviderPtr install_tracing_subscriber(TracerProviderPtr provider);

// The provider spans go to now (null: none).
TracerProviderPtr current_provider();
// Stops routing spans to `provider` if it is the current one.
void clear_current_provider(const TracerProviderPtr& provider);

// The header value as sent: percent-decoded when every '%' starts a
// two-digit escape and the result is UTF-8, else unchanged.
std::string decode_header_value(const std::string& value);

// The traces URL the HTTP exporter posts to, env variables first.
std::string resolve_http_endpoint(const std::string& endpoint);

}  // namespace qv::tracing
