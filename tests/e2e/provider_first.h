#pragma once
// The model provider of protected workers (a loopback stand-in) and the host's credential
// for it, in place before the service starts: a protected launch needs both.
#include <optional>
#include <string>

#include "support/fake_endpoint.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {

struct ProviderFirst {
  ProviderFirst() {
    variables.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(provider.port()))
        .set("ANTHROPIC_API_KEY", "host-secret");
    for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                             "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_OAUTH_TOKEN"})
      variables.set(name, std::nullopt);
  }
  FakeEndpoint provider;
  ScopedVariables variables;
};

}  // namespace quorvel::testing
