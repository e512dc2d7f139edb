/*
 * Keeps a fixed list of REST service presets as JSON text inside the program and hands it out as
 * one shared parsed value. The text is plain data until the first call of TEMPLATES, so a syntax
 * slip in it shows up at run time, not when the program is built. Rows are told apart by id, which
 * equals idSuggestion in each of them; kind can't do that, because every row but the GitHub one
 * carries "custom-rest". The custom row leaves baseUrl empty, and the Jira and Confluence rows
 * hold a "your-domain" placeholder, so these three need an address from the owner before use.
 */
#include "entry/service_templates.h"

namespace quorvel::entry {

namespace {

// Member order is part of what the state view hands out: kind, label, baseUrl,
// authType, authHeader (header type only), secretLabel, secretHelp, docsUrl
// (absent on the generic row), idSuggestion, id.
constexpr const char* TEXT = R"json([
{"kind": "github", "label": "GitHub", "baseUrl": "https://api.github.com", "authType": "github",
 "secretLabel": "GitHub personal access token",
 "secretHelp": "Create a fine-grained or classic PAT at github.com/settings/tokens with the scopes your workers need.",
 "docsUrl": "https://docs.github.com/en/rest", "idSuggestion": "github", "id": "github"},
{"kind": "custom-rest", "label": "Custom REST API", "baseUrl": "", "authType": "bearer",
 "secretLabel": "API key / token",
 "secretHelp": "Point baseUrl at any REST API. Choose how its credential is sent: Bearer token, a custom header, or none.",
 "idSuggestion": "my-api", "id": "my-api"},
{"kind": "custom-rest", "label": "Linear", "baseUrl": "https://api.linear.app/graphql", "authType": "header",
 "authHeader": "Authorization", "secretLabel": "Linear API key",
 "secretHelp": "Linear \u2192 Settings \u2192 Security & access \u2192 Personal API keys. Sent verbatim in Authorization (no \"Bearer\"). Every call POSTs to /graphql.",
 "docsUrl": "https://developers.linear.app/docs/graphql/working-with-the-graphql-api", "idSuggestion": "linear", "id": "linear"},
{"kind": "custom-rest", "label": "Jira", "baseUrl": "https://your-domain.atlassian.net/rest/api/3", "authType": "header",
 "authHeader": "Authorization", "secretLabel": "Authorization header (Basic \u2026)",
 "secretHelp": "Basic auth: paste \"Basic \" + base64(\"<email>:<api-token>\"). Token at id.atlassian.com \u2192 Security \u2192 API tokens. Replace your-domain with your Atlassian site.",
 "docsUrl": "https://developer.atlassian.com/cloud/jira/platform/rest/v3/intro/", "idSuggestion": "jira", "id": "jira"},
{"kind": "custom-rest", "label": "Notion", "baseUrl": "https://api.notion.com/v1", "authType": "bearer",
 "secretLabel": "Notion internal integration token",
 "secretHelp": "notion.so/my-integrations \u2192 Internal Integration Secret; share target pages/DBs with it. Every request also needs header \"Notion-Version: 2022-06-28\" (worker sends it per request).",
 "docsUrl": "https://developers.notion.com/reference/intro", "idSuggestion": "notion", "id": "notion"},
{"kind": "custom-rest", "label": "Stripe", "baseUrl": "https://api.stripe.com/v1", "authType": "bearer",
 "secretLabel": "Stripe secret key",
 "secretHelp": "dashboard.stripe.com \u2192 Developers \u2192 API keys \u2192 Secret key (sk_live_/sk_test_). Restricted keys recommended. Bodies are form-encoded, not JSON.",
 "docsUrl": "https://docs.stripe.com/api", "idSuggestion": "stripe", "id": "stripe"},
{"kind": "custom-rest", "label": "Confluence", "baseUrl": "https://your-domain.atlassian.net/wiki/api/v2", "authType": "header",
 "authHeader": "Authorization", "secretLabel": "Authorization header (Basic \u2026)",
 "secretHelp": "Basic auth: paste \"Basic \" + base64(\"<email>:<api-token>\") (same Atlassian token as Jira). Replace your-domain with your site.",
 "docsUrl": "https://developer.atlassian.com/cloud/confluence/rest/v2/intro/", "idSuggestion": "confluence", "id": "confluence"},
{"kind": "custom-rest", "label": "Sentry", "baseUrl": "https://sentry.io/api/0", "authType": "bearer",
 "secretLabel": "Sentry auth token",
 "secretHelp": "sentry.io \u2192 Settings \u2192 Auth Tokens. Org-scoped routes carry your org slug in the path, e.g. /organizations/<org>/issues/.",
 "docsUrl": "https://docs.sentry.io/api/", "idSuggestion": "sentry", "id": "sentry"},
{"kind": "custom-rest", "label": "HubSpot", "baseUrl": "https://api.hubapi.com", "authType": "bearer",
 "secretLabel": "HubSpot private app token",
 "secretHelp": "HubSpot \u2192 Settings \u2192 Integrations \u2192 Private Apps \u2192 create app \u2192 Access token (scopes crm.objects.*).",
 "docsUrl": "https://developers.hubspot.com/docs/api/overview", "idSuggestion": "hubspot", "id": "hubspot"}
])json";

}  // namespace

// Callers share one object and get it by const reference, so it needs no lock for reading and
// stays valid while the program runs. Code that wants to fill in a template, such as replacing
// "your-domain", has to work on its own copy.
const Json& TEMPLATES() {
  static const Json templates = platform::parse_json(TEXT);
  return templates;
}

}  // namespace quorvel::entry
