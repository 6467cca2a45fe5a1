// The page side of the IPC channel: defines window.__TIDEWICK__, through which the page calls the
// application's commands and the platform services, receives channel messages and events.
// Injected by the native side at document start into the top frame of the application's own page.
(function () {
  'use strict';
  if (window.__TIDEWICK__) return;

  var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.tidewick;
  // Proves to the native side that a message comes from this injected script (and so from the
  // top frame of the application's page), not from a frame of another origin.
  var token = '@TIDEWICK_TOKEN@';

  var channels = new Map();
  var nextChannel = 1;
  var listeners = new Map();

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token: token });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    if (!handler) return Promise.reject('the native IPC channel is not available');
    return handler.postMessage(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    }, function (e) {
      throw errorText(e);
    });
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
      _deliver: deliver,
      _emit: emit
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
