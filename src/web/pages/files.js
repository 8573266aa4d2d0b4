// File transfer on the "file" channel, for the viewer page: sending a local file in 16 KiB
// frames with the channel's send buffer kept under 2 MiB, and receiving files into the
// origin's private file system as they arrive, so a large download never sits in memory.
import {
  FILE_CHUNK, FILE_DATA, FILE_END, FILE_START, decodeFileStart, encodeFileData, encodeFileEnd,
  encodeFileStart, safeFileName,
} from './proto.js';

export const SEND_HIGH_WATER = 2 * 1024 * 1024;

// Resolves once the channel's queue is below the high-water mark.
async function room(channel, abort) {
  while (channel.bufferedAmount > SEND_HIGH_WATER) {
    if (abort?.aborted) throw new Error('передача прервана');
    if (channel.readyState !== 'open') throw new Error('канал файлов закрыт');
    await new Promise((resolve) => {
      const t = setTimeout(resolve, 20);
      channel.addEventListener('bufferedamountlow', () => {
        clearTimeout(t);
        resolve();
      }, {once: true});
    });
  }
}

// Sends `file` (a File or Blob with a name): start frame, data frames, end frame. Resolves
// when everything is queued; rejects on a read error or an abort (then no end frame).
export async function sendFile(file, channel, {onProgress, abort} = {}) {
  channel.bufferedAmountLowThreshold = SEND_HIGH_WATER / 2;
  const size = file.size;
  channel.send(encodeFileStart(file.name || 'file', size));
  const reader = file.stream().getReader();
  let sent = 0;
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      for (let off = 0; off < value.length; off += FILE_CHUNK) {
        await room(channel, abort);
        const piece = value.subarray(off, off + FILE_CHUNK);
        channel.send(encodeFileData(piece));
        sent += piece.length;
        onProgress?.(sent, size);
      }
      if (abort?.aborted) throw new Error('передача прервана');
    }
    channel.send(encodeFileEnd());
  } finally {
    reader.cancel().catch(() => {});
  }
}

const INCOMING = 'tovi-incoming';
const KEEP_MS = 24 * 3600 * 1000;

// Where received bytes go: a file in the origin private file system when the browser has
// one, otherwise a list of parts in memory (browsers keep large blobs on disk themselves).
export async function openSink(name) {
  const root = await navigator.storage?.getDirectory?.().catch(() => null);
  if (root) {
    try {
      const dir = await root.getDirectoryHandle(INCOMING, {create: true});
      const entry = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
      const handle = await dir.getFileHandle(entry, {create: true});
      if (handle.createWritable) {
        const w = await handle.createWritable();
        return {
          write: (bytes) => w.write(bytes),
          close: async () => {
            await w.close();
            return new File([await handle.getFile()], name, {type: 'application/octet-stream'});
          },
          abort: async () => {
            await w.abort().catch(() => {});
            await dir.removeEntry(entry).catch(() => {});
          },
        };
      }
      await dir.removeEntry(entry).catch(() => {});
    } catch {
      // No usable private file system: keep the parts.
    }
  }
  const parts = [];
  return {
    write: async (bytes) => void parts.push(bytes),
    close: async () => new File(parts, name, {type: 'application/octet-stream'}),
    abort: async () => void (parts.length = 0),
  };
}

// Removes received files of earlier days from the private file system.
export async function sweepIncoming() {
  try {
    const root = await navigator.storage.getDirectory();
    const dir = await root.getDirectoryHandle(INCOMING, {create: true});
    for await (const [entry] of dir.entries()) {
      const made = parseInt(entry, 10);
      if (!(made > Date.now() - KEEP_MS)) await dir.removeEntry(entry).catch(() => {});
    }
  } catch {
    // Nothing to sweep.
  }
}

// Receives the file frames of one session, one file at a time. onDone({name, file, error})
// is called once per started file, in order: `name` as sent, `file` a File under the safe
// name. Frames arrive faster than storage takes them: every step waits its turn in one
// chain, so a file's bytes are written in order and files complete in order.
export class FileReceiver {
  constructor({onStart, onProgress, onDone} = {}, open = openSink) {
    this.onStart = onStart;
    this.onProgress = onProgress;
    this.onDone = onDone;
    this.open = open;
    this.cur = null;
    this.chain = Promise.resolve();
  }

  then(step) {
    this.chain = this.chain.then(step).catch(() => {});
  }

  handle(msg) {
    const b = msg instanceof Uint8Array ? msg : new Uint8Array(msg);
    const type = b.length ? b[0] : 0;
    if (type === FILE_START) {
      const start = decodeFileStart(b);
      if (!start) return;
      this.finish();  // a new start completes the file before it
      const cur = {name: start.name, size: start.size, written: 0, sink: null, failed: null};
      this.cur = cur;
      this.then(async () => {
        try {
          cur.sink = await this.open(safeFileName(start.name));
        } catch (e) {
          cur.failed = e;
        }
      });
      this.onStart?.(start.name, start.size);
    } else if (type === FILE_DATA) {
      const cur = this.cur;
      if (!cur || b.length < 2) return;
      const data = b.subarray(1);
      this.then(async () => {
        if (cur.failed) return;
        try {
          await cur.sink.write(data);
        } catch (e) {
          cur.failed = e;
        }
      });
      cur.written += data.length;
      this.onProgress?.(cur.name, cur.written, cur.size);
    } else if (type === FILE_END) {
      this.finish();
    }
  }

  finish() {
    const cur = this.cur;
    if (!cur) return;
    this.cur = null;
    this.then(async () => {
      let file = null;
      let error = cur.failed;
      if (!error) {
        try {
          file = await cur.sink.close();
        } catch (e) {
          error = e;
        }
      }
      if (error) await cur.sink?.abort().catch(() => {});
      this.onDone?.({name: cur.name, file, error: error ? String(error.message || error) : null});
    });
  }

  // The session ended: a file still open is dropped unreported.
  abort() {
    const cur = this.cur;
    this.cur = null;
    if (cur) this.then(() => cur.sink?.abort());
  }
}
