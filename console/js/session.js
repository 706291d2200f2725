// One session with the agent: answers its offer with an RTCPeerConnection,
// or, when the agent switches to the relay, carries the same three channels
// as sealed frames over the server socket. The rest of the console sees only
// sendCtrl / sendFileText / sendFileBinary / fileBuffered and the events.
import { RelayCrypto, RelayTransport } from './relay.js';
import { newNonce, revealedCode, relayKeyOpens } from './verify.js';

export class AgentSession {
  // signal(obj) sends a JSON message to the server, signalBinary(bytes) a relay frame.
  // events: {screen(bytes), ctrl(text), fileText(text), fileBinary(bytes),
  //          open(mode), code(kind, text), failed(reason)}
  constructor(iceServers, signal, signalBinary, events) {
    this.iceServers = Array.isArray(iceServers) ? iceServers : [];
    this.signal = signal;
    this.signalBinary = signalBinary;
    this.events = events;
    this.pc = null;
    this.channels = {};
    this.early = [];            // candidates that came before the offer
    this.remoteSet = false;
    this.relay = null;
    this.mode = 'direct';
    this.opened = false;
    this.closed = false;
  }

  async onOffer(sdp, commit) {
    if (this.pc || this.relay || this.closed || typeof sdp !== 'string') return;
    this.verify = { commit, nonce: newNonce(), offer: sdp };
    const pc = new RTCPeerConnection({ iceServers: this.iceServers });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate && pc === this.pc) {
        this.events.state?.('local-candidate');
        this.signal({ type: 'ice', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid ?? '0' });
      }
    };
    pc.ondatachannel = (e) => this.adopt(e.channel);
    pc.oniceconnectionstatechange = () => { if (pc === this.pc) this.events.state?.('ice-' + pc.iceConnectionState); };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      this.events.state?.('pc-' + pc.connectionState);
      // The agent decides about the relay; a direct path lost after it
      // was open is the end of the session.
      if ((pc.connectionState === 'failed' || pc.connectionState === 'closed') && this.opened) {
        this.events.failed?.('direct-lost');
      }
    };
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      this.remoteSet = true;
      for (const c of this.early.splice(0)) this.addCandidate(c);
      const answer = await pc.createAnswer();
      // The agent opens the DTLS handshake once its own ICE says the path
      // works. The other way round the browser's first hello arrives before
      // the agent has chosen its pair, its reply is lost, and the browser
      // waits a whole second before it says hello again.
      await pc.setLocalDescription({ type: 'answer', sdp: answer.sdp.replace(/^a=setup:active\r?$/gm, 'a=setup:passive') });
      if (pc !== this.pc) return;
      this.verify.answer = pc.localDescription.sdp;
      this.signal({ type: 'answer', sdp: this.verify.answer, nonce: this.verify.nonce });
      this.events.answered?.();
      this.events.code?.('direct', '------');
    } catch (e) {
      // A description we cannot answer: the agent falls back to the relay.
      console.warn('offer: ' + e);
    }
  }

  // The agent's code nonce: the code exists once it opens the offer's commitment.
  async onReveal(nonce) {
    const v = this.verify;
    if (!v?.answer || v.revealed || this.relay || this.closed) return;
    v.revealed = true;
    const code = await revealedCode(v.commit, nonce, v.nonce, v.answer, v.offer);
    if (!this.relay && !this.closed) this.events.code?.('direct', code);
  }

  onIce(m) {
    if (typeof m.candidate !== 'string' || m.candidate === '') return;
    this.events.state?.('remote-candidate');
    let candidate = m.candidate;
    if (candidate.startsWith('a=')) candidate = candidate.slice(2);
    const c = { candidate, sdpMid: typeof m.sdpMid === 'string' && m.sdpMid ? m.sdpMid : '0' };
    if (Number.isInteger(m.sdpMLineIndex)) c.sdpMLineIndex = m.sdpMLineIndex;
    if (!this.remoteSet) { if (this.early.length < 100) this.early.push(c); return; }
    this.addCandidate(c);
  }

  addCandidate(c) {
    this.pc?.addIceCandidate(c).catch(() => {});  // unresolvable mDNS names and the like
  }

  adopt(dc) {
    if (!['screen', 'ctrl', 'file'].includes(dc.label)) return;
    dc.binaryType = 'arraybuffer';
    this.channels[dc.label] = dc;
    dc.onmessage = (e) => {
      const d = e.data;
      if (dc.label === 'screen') { if (typeof d !== 'string') this.events.screen?.(new Uint8Array(d)); }
      else if (dc.label === 'ctrl') { if (typeof d === 'string') this.events.ctrl?.(d); }
      else if (typeof d === 'string') this.events.fileText?.(d);
      else this.events.fileBinary?.(new Uint8Array(d));
    };
    dc.onopen = () => this.checkOpen();
    dc.onclose = () => { if (this.mode === 'direct' && this.opened && !this.closed) this.events.failed?.('channel-closed'); };
    if (dc.readyState === 'open') this.checkOpen();
  }

  checkOpen() {
    const { screen, ctrl } = this.channels;
    if (this.opened || !screen || !ctrl || screen.readyState !== 'open' || ctrl.readyState !== 'open') return;
    this.opened = true;
    this.events.open?.('direct');
  }

  // The agent's "relay-key": first its commitment, then, after our key, the
  // key itself, which must open the commitment.
  onRelayKey(m) {
    if (typeof m.commit === 'string') this.onRelayCommit(m.commit);
    else if (typeof m.key === 'string') this.onRelayReveal(m.key);
  }

  // The agent gave up on a direct path: answer with our key and use the
  // relay. Its peer connection is gone by now, even if ours had just opened.
  async onRelayCommit(commit) {
    if (this.relay || this.closed) return;
    this.mode = 'relay';
    this.opened = false;
    this.dropPeer();
    const crypto = new RelayCrypto();
    this.relay = new RelayTransport(crypto, this.signalBinary, {
      screen: (b) => this.events.screen?.(b),
      ctrl: (t) => this.events.ctrl?.(t),
      fileText: (t) => this.events.fileText?.(t),
      fileBinary: (b) => this.events.fileBinary?.(b),
      broken: (why) => this.events.failed?.('relay: ' + why),
    });
    this.relayCommit = commit;
    try {
      const own = await crypto.generate();
      if (!this.closed) this.signal({ type: 'relay-key', key: own });
    } catch {
      this.events.failed?.('relay-bad-key');
    }
  }

  async onRelayReveal(key) {
    const relay = this.relay, commit = this.relayCommit;
    if (!relay || !commit || this.closed) return;
    this.relayCommit = null;
    // Frames under the new keys may follow at once: they wait for the keys.
    const ready = relayKeyOpens(commit, key).then((ok) => ok && relay.crypto.derive(key));
    relay.receiveChain = relay.receiveChain.then(() => ready);
    if (!(await ready)) { this.events.failed?.('relay-bad-key'); return; }
    if (this.closed) return;
    this.opened = true;
    this.events.code?.('relay', relay.crypto.sas);
    this.events.open?.('relay');
  }

  onRelayFrame(bytes) {
    if (this.relay && !this.closed) this.relay.receive(bytes);
  }

  sendCtrl(text) {
    if (this.relay) return this.relay.sendText(2, text);
    const c = this.channels.ctrl;
    if (!c || c.readyState !== 'open') return false;
    try { c.send(text); return true; } catch { return false; }
  }

  sendFileText(text) {
    if (this.relay) return this.relay.sendText(3, text);
    const c = this.channels.file;
    if (!c || c.readyState !== 'open') return false;
    try { c.send(text); return true; } catch { return false; }
  }

  sendFileBinary(bytes) {
    if (this.relay) return this.relay.send(4, bytes);
    const c = this.channels.file;
    if (!c || c.readyState !== 'open') return false;
    try { c.send(bytes); return true; } catch { return false; }
  }

  fileBuffered() {
    if (this.relay) return this.relay.unacknowledged;
    return this.channels.file?.bufferedAmount ?? 0;
  }

  dropPeer() {
    const pc = this.pc;
    this.pc = null;
    for (const dc of Object.values(this.channels)) { dc.onmessage = dc.onopen = dc.onclose = null; try { dc.close(); } catch {} }
    this.channels = {};
    if (pc) { pc.onicecandidate = pc.ondatachannel = pc.onconnectionstatechange = pc.oniceconnectionstatechange = null; try { pc.close(); } catch {} }
  }

  close() {
    this.closed = true;
    this.dropPeer();
    if (this.relay) this.relay.broken = true;
  }
}
