'use strict';
// A stand-in for the VLC web plug-in ("application/x-fb-vlc") with the
// members the player popup uses and the events it listens to. Its play(url)
// fetches the URL with "Range: bytes=0-" as the real plug-in does (so the
// engine's "/play" stream is really opened), keeps the answer's status and
// Content-Range, and then reports "MediaPlayerPlaying", or
// "MediaPlayerEncounteredError" when the answer is not 2xx; setting
// input.position asks for the rest of the file from that offset. It uses
// no timers, so it runs the same on a paused clock.
//
// `media` is a list of {match, length, title, audio, subtitles}: the first
// entry whose `match` is part of the URL describes what it plays (title
// defaults to the URL, tracks are lists of names).

function installFakeVlcPlayer(media) {
  // Init scripts run in every frame; the player lives in the page itself.
  if (window !== window.top)
    return;
  const fake = { plays: [], answers: [], stops: 0, listeners: {}, deinterlace: null, toggles: 0 };
  window.__vlcFake = fake;
  const fire = (name, ...args) => (fake.listeners[name] || []).slice().forEach(listener => listener(...args));
  fake.fire = fire;
  let generation = 0;
  let current = '';
  let position = 0;

  // The real plug-in reopens the stream at the new offset when the page
  // sets a position; so does this one, for a URL that gives its size (xl).
  const request = (url, offset) => fetch(url, { headers: { Range: `bytes=${offset}-` } }).then(answer => {
    fake.answers.push({ url, offset, status: answer.status, contentRange: answer.headers.get('Content-Range') });
    if (answer.body)
      answer.body.cancel();
    return answer;
  }, error => {
    fake.answers.push({ url, offset, status: 0 });
    throw error;
  });

  const tracks = (names, current) => ({
    count: names.length,
    track: current,
    description(i) { return names[i]; },
  });
  const player = {
    version: '3.0.18 stand-in',
    input: {
      time: 0,
      length: 0,
      get position() { return position; },
      set position(value) {
        position = value;
        const size = Number(new URL(current, location.href).searchParams.get('xl'));
        if (size > 0)
          request(current, Math.floor(value * size)).catch(() => {});
      },
    },
    mediaDescription: { title: '' },
    audio: Object.assign(tracks([], -1), { volume: 100, mute: false }),
    subtitle: tracks([], -1),
    video: { deinterlace: { enable(mode) { fake.deinterlace = mode; }, disable() { fake.deinterlace = 'off'; } } },
    playlist: {
      isPlaying: false,
      togglePause() {
        fake.toggles++;
        this.isPlaying = !this.isPlaying;
        fire(this.isPlaying ? 'MediaPlayerPlaying' : 'MediaPlayerPaused');
      },
    },
    play(url) {
      const mine = ++generation;
      fake.plays.push(url);
      current = url;
      const entry = media.find(item => url.includes(item.match)) || {};
      player.input.time = 0;
      position = 0;
      player.input.length = entry.length || 0;
      player.mediaDescription.title = entry.title === undefined ? url : entry.title;
      Object.assign(player.audio, tracks(entry.audio || [], entry.audio ? 0 : -1));
      Object.assign(player.subtitle, tracks(entry.subtitles || [], -1));
      request(url, 0).then(answer => {
        if (mine !== generation)
          return;
        if (answer.status >= 200 && answer.status < 300) {
          player.playlist.isPlaying = true;
          fire('MediaPlayerPlaying');
        } else {
          fire('MediaPlayerEncounteredError');
        }
      }, () => {
        if (mine === generation)
          fire('MediaPlayerEncounteredError');
      });
    },
    stop() {
      generation++;
      fake.stops++;
      player.playlist.isPlaying = false;
      fire('MediaPlayerStopped');
    },
    addEventListener(name, listener) {
      (fake.listeners[name] = fake.listeners[name] || []).push(listener);
    },
    removeEventListener(name, listener) {
      fake.listeners[name] = (fake.listeners[name] || []).filter(item => item !== listener);
    },
  };
  fake.player = player;
  // The element exists once the document is parsed; this listener is added
  // before the page's own, so the player is in place when the page starts.
  document.addEventListener('DOMContentLoaded', () => {
    const element = document.getElementById('fbvlc');
    for (const [name, value] of Object.entries(player))
      Object.defineProperty(element, name, { value, writable: true, configurable: true });
  });
}

module.exports = { installFakeVlcPlayer };
