// The page side of the IPC channel: defines window.__TIDEWICK__, through which the page calls the
// application's commands and the platform services, receives channel messages and events.
// Injected by the native side at document start into the top frame of the application's own page.
// A call is posted as {cmd, args, token, id, doc}; the native side answers it later by running
// window.__TIDEWICK__._answer(doc, id, reply) in the page.
(function () {
  'use strict';
  if (window.__TIDEWICK__) return;

  var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.tidewick;
  // Proves to the native side that a message comes from this injected script (and so from the
  // top frame of the application's page), not from a frame of another origin.
  var token = '@TIDEWICK_TOKEN@';

  // Names this document, so that an answer meant for an earlier document (the page was reloaded
  // while its calls ran) is never taken for one of this document's calls.
  var documentId = (function () {
    var words = new Uint32Array(4);
    if (window.crypto && window.crypto.getRandomValues) {
      window.crypto.getRandomValues(words);
    } else {
      for (var i = 0; i < words.length; i++) words[i] = Math.floor(Math.random() * 4294967296);
    }
    return Array.from(words, function (w) { return w.toString(16); }).join('-');
  })();
  // The calls waiting for their answer, by number.
  var pending = new Map();
  var nextCall = 1;

  var channels = new Map();
  var nextChannel = 1;
  var listeners = new Map();

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Sends one call; the native side answers it later through answer() below, exactly once.
  function invoke(cmd, args) {
    var id = nextCall++;
    var text;
    try {
      text = JSON.stringify({
        cmd: String(cmd), args: args === undefined ? {} : args, token: token, id: id, doc: documentId
      });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    if (!handler) return Promise.reject('the native IPC channel is not available');
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      var failed = function (e) {
        if (pending.delete(id)) reject(errorText(e));
      };
      try {
        // The web view settles the post itself at once (with nothing); only a failure matters.
        var posted = handler.postMessage(text);
        if (posted && typeof posted.then === 'function') posted.then(null, failed);
      } catch (e) {
        failed(e);
      }
    });
  }

  // Settles call `id` with the reply text {"ok":true,"value":V} or {"ok":false,"error":"text"}.
  // Answers for another document or for a call that is not waiting (any more) are ignored.
  function answer(doc, id, reply) {
    if (doc !== documentId) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var r;
    try {
      r = JSON.parse(reply);
    } catch (e) {
      call.reject(errorText(e));
      return;
    }
    if (r.ok) call.resolve(r.value);
    else call.reject(r.error);
  }

  function createChannel(onmessage) {
    var id = nextChannel++;
    channels.set(id, onmessage);
    return id;
  }

  function listen(event, fn) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = { fn: fn };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function deliver(id, message) {
    var fn = channels.get(id);
    if (fn) {
      try { fn(message); } catch (e) { console.error(e); }
    }
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.fn(payload); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, '__TIDEWICK__', {
    value: Object.freeze({
      invoke: invoke,
      createChannel: createChannel,
      listen: listen,
      _answer: answer,
      _deliver: deliver,
      _emit: emit
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
