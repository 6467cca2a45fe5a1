// Replaces the web view's standard Notification object with one that shows desktop notifications
// through the application's notification service. Injected after the IPC script.
(function () {
  'use strict';
  var api = window.__TIDEWICK__;
  if (!api) return;

  var permission = 'default';

  function Notification(title, options) {
    if (!(this instanceof Notification)) {
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    }
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    this.icon = options.icon;
    this.tag = options.tag === undefined ? '' : String(options.tag);
    this.data = options.data === undefined ? null : options.data;
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    var self = this;
    var args = { title: this.title };
    if (options.body !== undefined) args.body = this.body;
    api.invoke('notification|notify', args).then(function () {
      if (typeof self.onshow === 'function') self.onshow();
    }, function (e) {
      console.error('notification failed:', e);
      if (typeof self.onerror === 'function') self.onerror(e);
    });
  }

  Notification.prototype.close = function () {};

  Object.defineProperty(Notification, 'permission', {
    get: function () { return permission; },
    enumerable: true
  });

  Notification.requestPermission = function (callback) {
    return api.invoke('notification|request_permission').then(function (state) {
      permission = state;
      if (typeof callback === 'function') callback(state);
      return state;
    });
  };

  // Learn the initial permission once, when the page loads.
  api.invoke('notification|is_permission_granted').then(function (granted) {
    if (granted === true) permission = 'granted';
    else if (granted === false) permission = 'denied';
  }, function () {});

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false
  });
})();
