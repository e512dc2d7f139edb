'use strict';
// The browser helper of a protected worker container. It listens on 127.0.0.1:8092 for
// one owner-approved browser action at a time (a POST of its JSON), drives the image's
// headless Chromium over its debugging pipe, and answers with the page's screenshot
// and data. The container has no network: every request of the page is paused and sent
// to the host as one "browser" mailbox request carrying the action's lease, through
// the service's own mailbox client, and is answered with what the host relayed. A file
// the action downloads comes back with the reply.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawn, execFile } = require('child_process');

const PORT = 8092;
const PROFILE = '/home/worker/.quorvel-browser';
const CHROMIUM = '/usr/bin/chromium';
const MAILBOX = '/helpers/quorvel-service';
const MAILBOX_ARGS = ['/helpers/worker_mailbox', '/channel'];
const ACTION_LIMIT = 65536;
const TEXT_LIMIT = 20000;
const LOAD_WAIT = 30000;
const SETTLE_WAIT = 10000;
const TYPING_ROLES = ['textbox', 'searchbox', 'combobox', 'spinbutton'];
const DOWNLOADS = '/tmp/quorvel-downloads';
const DOWNLOAD_WAIT = 30000;

// The action being performed: its lease, how many page requests it made, and the
// download it started, if any.
let current = { lease: '', requests: 0, download: null };

// One Chromium over --remote-debugging-pipe: requests out on descriptor 3, answers and
// events back on descriptor 4, each message ended by a NUL byte.
class Browser {
  constructor() {
    this.child = spawn(CHROMIUM, [
      '--headless', '--no-sandbox', '--remote-debugging-pipe', `--user-data-dir=${PROFILE}`, '--no-first-run',
      '--no-default-browser-check', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-crash-reporter', '--mute-audio', '--hide-scrollbars', '--window-size=1280,800',
      'about:blank',
    ], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    this.next = 0;
    this.pending = new Map();
    this.listeners = new Set();
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.exited.then(() => {
      for (const { reject } of this.pending.values()) reject(new Error('The browser stopped.'));
      this.pending.clear();
    });
    let buffered = Buffer.alloc(0);
    this.child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
        const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        this.receive(message);
      }
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const waiting = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiting) return;
      if (message.error) waiting.reject(new Error(message.error.message));
      else waiting.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message.method, message.params, message.sessionId);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    });
  }

  // Resolves with the event's parameters, or with null once `milliseconds` passed.
  event(name, sessionId, milliseconds) {
    return new Promise((resolve) => {
      const listener = (method, params, from) => {
        if (method !== name || from !== sessionId) return;
        done(params);
      };
      const timer = setTimeout(() => done(null), milliseconds);
      const done = (value) => {
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(value);
      };
      this.listeners.add(listener);
    });
  }
}

let browser = null;
let page = null;

// The page's request as a mailbox request record.
function record(request) {
  let body = Buffer.alloc(0);
  if (Array.isArray(request.postDataEntries)) {
    body = Buffer.concat(request.postDataEntries.map((entry) => Buffer.from(entry.bytes || '', 'base64')));
  } else if (typeof request.postData === 'string') {
    body = Buffer.from(request.postData, 'utf8');
  }
  return {
    kind: 'browser',
    method: request.method,
    path: request.url,
    headers: Object.assign({}, request.headers, { 'x-quorvel-lease': current.lease }),
    body: body.toString('base64'),
  };
}

function mailbox(value) {
  return new Promise((resolve, reject) => {
    const child = execFile(MAILBOX, MAILBOX_ARGS, { maxBuffer: 16 * 1024 * 1024, timeout: 200000 },
      (error, stdout) => (error ? reject(error) : resolve(JSON.parse(stdout))));
    child.stdin.end(JSON.stringify(value));
  });
}

function answerHeaders(answer) {
  const headers = [];
  if (answer.contentType) headers.push({ name: 'content-type', value: answer.contentType });
  for (const [name, value] of Object.entries(answer.headers || {})) {
    for (const line of name === 'set-cookie' ? String(value).split('\n') : [String(value)]) headers.push({ name, value: line });
  }
  return headers;
}

async function relay(params, sessionId) {
  current.requests += 1;
  try {
    const answer = await mailbox(record(params.request));
    await browser.send('Fetch.fulfillRequest', {
      requestId: params.requestId, responseCode: answer.status, responseHeaders: answerHeaders(answer),
      body: answer.body || '',
    }, sessionId);
  } catch (error) {
    await browser.send('Fetch.failRequest', { requestId: params.requestId, errorReason: 'Failed' }, sessionId)
      .catch(() => {});
  }
}

// The attached page, with every request of it paused for the relay; the browser is
// started on first use and again after it stopped.
async function attached() {
  if (browser && page && browser.child.exitCode === null) return page;
  browser = new Browser();
  browser.exited.then(() => { page = null; });
  browser.listeners.add((method, params, sessionId) => {
    if (method === 'Fetch.requestPaused') relay(params, sessionId);
    if (method === 'Browser.downloadWillBegin' && !current.download) {
      current.download = { guid: params.guid, name: params.suggestedFilename, done: null };
      current.download.finished = new Promise((resolve) => { current.download.done = resolve; });
    }
    if (method === 'Browser.downloadProgress' && current.download && params.guid === current.download.guid &&
        params.state !== 'inProgress') current.download.done(params.state);
  });
  fs.mkdirSync(DOWNLOADS, { recursive: true });
  await browser.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: DOWNLOADS,
    eventsEnabled: true });
  const { targetInfos } = await browser.send('Target.getTargets');
  let target = targetInfos.find((info) => info.type === 'page');
  if (!target) target = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  await browser.send('Page.enable', {}, sessionId);
  await browser.send('Fetch.enable', { patterns: [{ urlPattern: '*', requestStage: 'Request' }] }, sessionId);
  page = sessionId;
  return page;
}

async function evaluate(sessionId, expression) {
  const { result } = await browser.send('Runtime.evaluate', { expression, returnByValue: true }, sessionId);
  return result.value;
}

// The first element whose accessible name is `name` and whose role is one of `roles`.
async function element(sessionId, name, roles) {
  const { root } = await browser.send('DOM.getDocument', { depth: 0 }, sessionId);
  const { nodes } = await browser.send('Accessibility.queryAXTree', { nodeId: root.nodeId, accessibleName: name },
    sessionId);
  const node = nodes.find((item) => item.backendDOMNodeId && item.role && roles.includes(item.role.value));
  if (!node) return null;
  const { object } = await browser.send('DOM.resolveNode', { backendNodeId: node.backendDOMNodeId }, sessionId);
  return object.objectId;
}

async function call(sessionId, objectId, declaration, values = []) {
  await browser.send('Runtime.callFunctionOn', {
    objectId, functionDeclaration: declaration, arguments: values.map((value) => ({ value })), awaitPromise: true,
  }, sessionId);
}

// Waits for a load that the action may have started, at most SETTLE_WAIT.
async function settle(sessionId) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  if (await evaluate(sessionId, 'document.readyState') !== 'complete') {
    await browser.event('Page.loadEventFired', sessionId, SETTLE_WAIT);
  }
}

async function act(sessionId, action) {
  if (action.action === 'open') {
    const loaded = browser.event('Page.loadEventFired', sessionId, LOAD_WAIT);
    const navigated = await browser.send('Page.navigate', { url: action.url }, sessionId);
    if (navigated.errorText) {
      // A page answered as a file ends its navigation so; its download begins after.
      if (!current.download) await browser.event('Browser.downloadWillBegin', undefined, 3000);
      return { navigationError: navigated.errorText };
    }
    await loaded;
    return {};
  }
  if (action.action === 'click') {
    const target = await element(sessionId, action.name, [action.role]);
    if (!target) return { found: false };
    await call(sessionId, target, 'function () { this.scrollIntoView({ block: "center" }); this.click(); }');
    await settle(sessionId);
    return { found: true };
  }
  if (action.action === 'fill') {
    const target = await element(sessionId, action.label, TYPING_ROLES);
    if (!target) return { found: false };
    await call(sessionId, target, `function (text) {
      this.focus();
      if (this.isContentEditable) this.textContent = text; else this.value = text;
      this.dispatchEvent(new Event('input', { bubbles: true }));
      this.dispatchEvent(new Event('change', { bubbles: true }));
    }`, [action.text]);
    return { found: true };
  }
  return {};
}

// The download the action started, once complete: its name and bytes in base64.
async function download() {
  const started = current.download;
  if (!started) return {};
  const state = await Promise.race([started.finished, new Promise((resolve) => setTimeout(resolve, DOWNLOAD_WAIT))]);
  const file = path.join(DOWNLOADS, started.guid);
  if (state !== 'completed') return { downloadState: state || 'unfinished' };
  const body = fs.readFileSync(file).toString('base64');
  fs.rmSync(file, { force: true });
  return { download: { name: String(started.name || ''), body } };
}

async function perform(action) {
  current = { lease: String(action.lease || ''), requests: 0, download: null };
  const sessionId = await attached();
  const outcome = Object.assign(await act(sessionId, action), await download());
  const data = await evaluate(sessionId, `({ url: location.href, title: document.title,
    text: (document.body ? document.body.innerText : '').slice(0, ${TEXT_LIMIT}) })`);
  const { data: screenshot } = await browser.send('Page.captureScreenshot', { format: 'png' }, sessionId);
  return Object.assign(data, outcome, { requests: current.requests, screenshot });
}

let busy = false;

function reply(response, status, value) {
  const text = JSON.stringify(value);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

const server = http.createServer((request, response) => {
  if (request.method !== 'POST' || request.url !== '/') return reply(response, 404, { error: 'Not found.' });
  if (busy) return reply(response, 409, { error: 'A browser action is already running.' });
  busy = true;
  const chunks = [];
  let size = 0;
  request.on('data', (chunk) => {
    size += chunk.length;
    if (size <= ACTION_LIMIT) chunks.push(chunk);
  });
  request.on('end', async () => {
    try {
      if (size > ACTION_LIMIT) throw new Error('The browser action is too large.');
      reply(response, 200, await perform(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    } catch (error) {
      reply(response, 500, { error: String(error && error.message) });
    } finally {
      busy = false;
    }
  });
});
server.listen(PORT, '127.0.0.1');
