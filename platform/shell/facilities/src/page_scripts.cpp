/*
 * Holds three JavaScript texts that route browser features to the native side: alert and confirm,
 * the Notification class, and clicks on links that ask for a new page. Each script posts a message
 * with plugin, op and args to the bridge handler and deals with the promise that comes back.
 * Without that handler a script returns at once and leaves the page as it was. Each text is built
 * on the first call and handed out by reference.
 */
#include "shell/facilities/facilities.h"

namespace shell::facilities {

// Each script runs at document start in the app's own web views, before the
// page's modules; they reach the core through the same "bridge" handler.

const std::string& dialog_page_script() {
  // alert returns at once, and a failed call is only logged. confirm resolves to true only for an
  // answer of exactly true; a failed call counts as Cancel. Page code has to await confirm, since
  // a promise used directly as a condition is always truthy.
  static const std::string script = R"JS((function () {
  var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  if (!bridge) return;
  function ask(args) { return bridge.postMessage({ plugin: 'dialog', op: 'message', args: args }); }
  window.alert = function (message) {
    ask({ message: message === undefined ? '' : String(message), kind: 'info', buttons: 'Ok' })
      .catch(function (e) { console.error('[Korvantis] alert failed:', e); });
  };
  // A native dialog cannot block the page, so confirm answers with a promise.
  window.confirm = function (message) {
    return ask({ message: message === undefined ? '' : String(message), kind: 'info', buttons: 'OkCancel' })
      .then(function (ok) { return ok === true; }, function () { return false; });
  };
})();)JS";
  return script;
}

// The constructor sends notify at once and keeps the promise of the id in _id. close() waits for
// that promise, so closing before the answer arrives still cancels the right notification. A
// failed notify turns into null, and close() then sends nothing.
const std::string& notification_page_script() {
  // Promise callbacks run after the current code has finished, so an onshow or onerror assigned
  // right after construction is still called. addEventListener writes the same on-fields, which
  // hold one handler for each type.
  static const std::string script = R"JS((function () {
  var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  if (!bridge) return;
  function call(op, args) { return bridge.postMessage({ plugin: 'notification', op: op, args: args || {} }); }
  function DesktopNotification(title, options) {
    if (!(this instanceof DesktopNotification)) throw new TypeError("Failed to construct 'Notification'");
    options = options || {};
    var self = this;
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    this.icon = options.icon === undefined ? '' : String(options.icon);
    this.tag = options.tag === undefined ? '' : String(options.tag);
    this.data = options.data === undefined ? null : options.data;
    this.onclick = null; this.onshow = null; this.onerror = null; this.onclose = null;
    this._id = call('notify', { options: { title: this.title, body: this.body, icon: this.icon } }).then(
      function (id) { if (typeof self.onshow === 'function') self.onshow(new Event('show')); return id; },
      function (error) {
        // No notification service: the page carries on without one.
        console.warn('[Korvantis] notification not shown:', error && error.message ? error.message : error);
        if (typeof self.onerror === 'function') self.onerror(new Event('error'));
        return null;
      });
  }
  DesktopNotification.prototype.close = function () {
    this._id.then(function (id) { if (id !== null) call('cancel', { notifications: [id] }); });
  };
  DesktopNotification.prototype.addEventListener = function (type, fn) { this['on' + type] = fn; };
  DesktopNotification.prototype.removeEventListener = function (type) { this['on' + type] = null; };
  Object.defineProperty(DesktopNotification, 'permission', { get: function () { return 'granted'; } });
  DesktopNotification.requestPermission = function (callback) {
    if (typeof callback === 'function') callback('granted');
    return Promise.resolve('granted');
  };
  Object.defineProperty(window, 'Notification', { value: DesktopNotification, configurable: true, writable: true });
})();)JS";
  return script;
}

// The script walks up from the clicked node, so a click on a picture inside a link still finds the
// link. Only the primary button and target "_blank" matter; other clicks go on as usual.
const std::string& link_page_script() {
  // node.href is the resolved address, so a relative "/help" on an https page passes the test as
  // an https address. An address of another scheme is stopped and opens nothing.
  static const std::string script = R"JS((function () {
  var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  if (!bridge) return;
  var allowed = /^(https?:\/\/|mailto:|tel:)/i;
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var node = event.target;
    while (node && !(node.tagName && node.tagName.toLowerCase() === 'a')) node = node.parentNode;
    if (!node || String(node.getAttribute('target') || '').toLowerCase() !== '_blank') return;
    var href = node.href || '';
    // A new page never opens inside the web view; only these leave for their app.
    event.preventDefault();
    if (!allowed.test(href)) return;
    bridge.postMessage({ plugin: 'opener', op: 'open', args: { url: href } })
      .catch(function (e) { console.error('[Korvantis] could not open link:', e); });
  }, true);
})();)JS";
  return script;
}

}  // namespace shell::facilities
