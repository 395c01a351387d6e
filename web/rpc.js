// JSON-RPC 2.0 over the host's WebSocket (/ws, the same messages as the Unix socket). The
// connection comes back by itself after the host restarts; requests made while it is down
// fail at once with an error the caller shows where it belongs.

export class RpcError extends Error {
  constructor(error) {
    super(error.message);
    this.code = error.code;
    this.data = error.data;
  }
}

export class Rpc extends EventTarget {
  constructor(url) {
    super();
    this.url = url;
    this.ws = null;
    this.nextId = 1;
    this.pending = new Map();
    this.delay = 250;
    this.connected = false;
    this.connect();
  }

  connect() {
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.connected = true;
      this.delay = 250;
      this.dispatchEvent(new Event('open'));
    };
    ws.onmessage = (ev) => this.receive(ev.data);
    ws.onclose = () => {
      if (this.ws !== ws) return;
      const was = this.connected;
      this.connected = false;
      for (const { reject } of this.pending.values()) {
        reject(new RpcError({ code: -1, message: 'connection to the host lost' }));
      }
      this.pending.clear();
      if (was) this.dispatchEvent(new Event('close'));
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 2000);
    };
  }

  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.id !== undefined && msg.id !== null && this.pending.has(msg.id)) {
      const { resolve, reject } = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (msg.error) reject(new RpcError(msg.error));
      else resolve(msg.result);
    } else if (msg.method) {
      this.dispatchEvent(new CustomEvent(msg.method, { detail: msg.params }));
    } else if (msg.error) {
      this.dispatchEvent(new CustomEvent('error-reply', { detail: msg.error }));
    }
  }

  call(method, params) {
    if (!this.connected) {
      return Promise.reject(new RpcError({ code: -1, message: 'not connected to the host' }));
    }
    const id = this.nextId++;
    const request = { jsonrpc: '2.0', id, method };
    if (params !== undefined) request.params = params;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify(request));
    });
  }
}
