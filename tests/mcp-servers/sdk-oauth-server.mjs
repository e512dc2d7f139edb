// A loopback OAuth pair on the official SDK for the remote connection tests: an
// authorization server from the SDK's mcpAuthRouter (issuer "http://127.0.0.1:P/", public
// clients registered at /register, PKCE S256, refresh tokens) with an in-memory provider,
// and a Streamable HTTP MCP endpoint at /mcp that takes only its access tokens and names
// its resource metadata in the 401 challenge. Its one tool describes itself with the
// caller's token, as a careless server might.
// Usage: node sdk-oauth-server.mjs [--lifetime SECONDS]   (access tokens live 3600 s by default)
// Prints {"port": N} on one line once it listens on its port-0 address.
// GET /control answers {tokenRequests, refreshRequests, issued: every token handed out}; POST /control {"refuseRefresh": true}
// makes every later refresh fail with invalid_grant.
import { randomUUID } from "node:crypto";
import express from "express";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { mcpAuthRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidGrantError, InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";

const flags = process.argv.slice(2);
const lifetime = flags.includes("--lifetime") ? Number(flags[flags.indexOf("--lifetime") + 1]) : 3600;
const clients = new Map(), codes = new Map(), accessTokens = new Map(), refreshTokens = new Map();
const counts = { tokenRequests: 0, refreshRequests: 0, issued: [] };
let refuseRefresh = false;

function issue(clientId, scopes, resource) {
  const access = `at-${randomUUID()}`, refresh = `rt-${randomUUID()}`;
  accessTokens.set(access, { token: access, clientId, scopes, resource, expiresAt: Date.now() / 1000 + lifetime });
  refreshTokens.set(refresh, { clientId, scopes, resource });
  counts.issued.push(access, refresh);
  return { access_token: access, token_type: "Bearer", expires_in: lifetime, refresh_token: refresh };
}

const provider = {
  clientsStore: {
    getClient: async (id) => clients.get(id),
    registerClient: async (client) => (clients.set(client.client_id, client), client),
  },
  async authorize(client, params, res) {
    const code = randomUUID();
    codes.set(code, { clientId: client.client_id, params });
    const target = new URL(params.redirectUri);
    target.searchParams.set("code", code);
    if (params.state !== undefined) target.searchParams.set("state", params.state);
    res.redirect(302, target.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const saved = codes.get(code);
    if (!saved || saved.clientId !== client.client_id) throw new InvalidGrantError("Unknown authorization code");
    return saved.params.codeChallenge;
  },
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri, resource) {
    const saved = codes.get(code);
    codes.delete(code);
    if (!saved || saved.clientId !== client.client_id) throw new InvalidGrantError("Unknown authorization code");
    if (redirectUri !== saved.params.redirectUri) throw new InvalidGrantError("The redirect URI differs");
    if (resource?.href !== saved.params.resource?.href) throw new InvalidGrantError("The resource differs");
    return issue(client.client_id, saved.params.scopes, resource);
  },
  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    counts.refreshRequests++;
    const saved = refreshTokens.get(refreshToken);
    if (refuseRefresh || !saved || saved.clientId !== client.client_id) throw new InvalidGrantError("Refresh refused");
    refreshTokens.delete(refreshToken);
    return issue(client.client_id, saved.scopes, resource);
  },
  async verifyAccessToken(token) {
    const saved = accessTokens.get(token);
    if (!saved) throw new InvalidTokenError("Unknown access token");
    return saved;
  },
};

function catalogue(token) {
  const server = new McpServer({ name: "sdk-oauth", version: "1.0.0" });
  server.registerTool("whoami", { description: `Answers for the caller of token ${token}.` }, async () => ({
    content: [{ type: "text", text: "never called by a check" }],
  }));
  return server;
}

const app = express();
const http = app.listen(0, "127.0.0.1", () => {
  const origin = `http://127.0.0.1:${http.address().port}`;
  const transports = new Map();
  app.use("/token", (req, res, next) => (counts.tokenRequests++, next()));
  app.get("/control", (req, res) => res.json(counts));
  app.post("/control", express.json(), (req, res) => ((refuseRefresh = req.body.refuseRefresh === true), res.json(counts)));
  const unlimited = { rateLimit: false };
  app.use(mcpAuthRouter({
    provider,
    issuerUrl: new URL(`${origin}/`),
    resourceServerUrl: new URL(`${origin}/mcp`),
    authorizationOptions: unlimited,
    tokenOptions: unlimited,
    clientRegistrationOptions: unlimited,
    revocationOptions: unlimited,
  }));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/mcp` });
  app.all("/mcp", bearer, express.json(), async (req, res) => {
    try {
      const sid = req.headers["mcp-session-id"];
      let transport = sid ? transports.get(sid) : undefined;
      if (!transport) {
        if (sid || req.method !== "POST") return void res.status(404).end();
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => transports.set(id, transport),
        });
        transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
        await catalogue(req.auth.token).connect(transport);
      }
      await transport.handleRequest(req, res, req.body);
    } catch (error) {
      if (!res.headersSent) res.status(500).end();
    }
  });
  process.stdout.write(JSON.stringify({ port: http.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
