// A loopback MCP server on the official SDK for the connection-check tests: Streamable
// HTTP on 127.0.0.1, every request refused without "Authorization: Bearer <token>".
// Usage: node sdk-http-server.mjs TOKEN [--event-store] [--tools]
// With --tools it also offers tools to call: "echo" (reports progress 1 and 2 of 2, works
// `seconds` when given, then answers {text, authorization}: its argument and the
// Authorization header it was called with), "fail" (a result with isError true) and "slow" (answers after `seconds`; once
// cancelled it never answers).
// GET /sessions answers {"open": N}, the number of MCP sessions not yet ended.
// Prints {"port": N} on one line once it listens on its port-0 address.
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer, ResourceTemplate } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";
import { InMemoryEventStore } from "@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js";

const [token, ...flags] = process.argv.slice(2);
const withEventStore = flags.includes("--event-store");
const withTools = flags.includes("--tools");
const transports = new Map();

function catalogue() {
  const server = new McpServer({ name: "sdk-loopback", version: "1.0.0" });
  server.registerTool("add", { title: "Add", description: "Adds two numbers." }, async () => ({
    content: [{ type: "text", text: "never called by a check" }],
  }));
  server.registerResource("readme", "memo://readme", { description: "A short text." }, async (uri) => ({
    contents: [{ uri: uri.href, text: "never read by a check" }],
  }));
  server.registerResource("note", new ResourceTemplate("memo://note/{id}", { list: undefined }),
    { description: "One note." }, async (uri) => ({ contents: [{ uri: uri.href, text: "" }] }));
  server.registerPrompt("greet", { description: "A greeting." }, () => ({
    messages: [{ role: "user", content: { type: "text", text: "hello" } }],
  }));
  if (withTools) callable(server);
  return server;
}

function callable(server) {
  server.registerTool("echo",
    { description: "Echoes its text.", inputSchema: { text: z.string(), seconds: z.number().optional() } },
    async ({ text, seconds }, extra) => {
      const progressToken = extra._meta?.progressToken;
      for (const progress of [1, 2])
        if (progressToken !== undefined)
          await extra.sendNotification({ method: "notifications/progress", params: { progressToken, progress, total: 2 } });
      if (seconds) await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      const authorization = extra.requestInfo?.headers?.authorization;
      return { content: [{ type: "text", text: JSON.stringify({ text, authorization }) }] };
    });
  server.registerTool("fail", { description: "Always fails." }, async () => ({
    content: [{ type: "text", text: "the tool failed" }], isError: true,
  }));
  server.registerTool("slow", { description: "Answers late.", inputSchema: { seconds: z.number() } },
    async ({ seconds }, extra) => {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, seconds * 1000);
        extra.signal.addEventListener("abort", () => clearTimeout(timer));
      });
      return { content: [{ type: "text", text: `answered after ${seconds} s` }] };
    });
}

async function body(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

const http = createServer(async (request, response) => {
  if (request.headers.authorization !== `Bearer ${token}`) {
    response.writeHead(401, { "Content-Type": "application/json" }).end('{"error":"unauthorized"}');
    return;
  }
  if (request.url === "/sessions") {  // how many MCP sessions are open
    response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ open: transports.size }));
    return;
  }
  try {
    const parsed = request.method === "POST" ? await body(request) : undefined;
    const sid = request.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid || request.method !== "POST") {
        response.writeHead(404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        eventStore: withEventStore ? new InMemoryEventStore() : undefined,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
      await catalogue().connect(transport);
    }
    await transport.handleRequest(request, response, parsed);
  } catch (error) {
    if (!response.headersSent) response.writeHead(500).end();
  }
});

http.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: http.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
