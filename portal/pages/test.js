// Test mode only: every call the programs make into the page is reported to the portal's log
// (kind "call"), clicks on links with an id are reported, the page runs the actions a test
// queues for it (/__next) and sends the commands a site sends on load. The page's own
// functions still run after the report.
(function () {
  var P = window.__portal = {page: PAGE_NAME, n: 0};
  function show(text) {
    var box = document.getElementById('calls');
    if (box) { var d = document.createElement('div'); d.textContent = text; box.appendChild(d); }
  }
  function report(fn, args) {
    var entry = {page: P.page, fn: fn, args: Array.prototype.slice.call(args), n: ++P.n,
                 url: location.href};
    show(fn + ' ' + JSON.stringify(entry.args));
    // Sent before the call returns, in order: a page that is left right after a call (a
    // click that navigates, a reload) cannot take the report with it.
    try {
      var request = new XMLHttpRequest();
      request.open('POST', '/__call', false);
      request.send(JSON.stringify(entry));
    } catch (err) { /* the page is being left: nothing more can be sent */ }
  }
  window.__report = report;
  function set(id, text) { var e = document.getElementById(id); if (e) e.textContent = text; }
  function own(name, original) {
    if (typeof original !== 'function') return;
    try { original.apply(window, arguments[2]); } catch (err) { console.error(name, err); }
  }
  FUNCTIONS.forEach(function (name) {
    var original = window[name];
    window[name] = function () {
      report(name, arguments);
      set('last-' + name, Array.prototype.slice.call(arguments).join(' | '));
      own(name, original, arguments);
    };
  });
  var attend = window.Attend && window.Attend.show;
  window.Attend = {show: function () { report('Attend.show', arguments);
                                       own('Attend.show', attend, arguments); }};
  window.$ = function (selector) {
    var found = Array.prototype.slice.call(document.querySelectorAll(selector));
    return {length: found.length,
            click: function () { report('$.click', [selector]);
                                 found.forEach(function (e) { e.click(); }); return this; }};
  };
  // A command is a navigation of a hidden frame of its own, so the page stays where it is:
  // the client runs nothing that a page only fetches, as an image is.
  window.__command = function (url) {
    report('__command', [url]);
    var frame = document.createElement('iframe');
    frame.hidden = true;
    frame.src = url;
    (document.body || document.documentElement).appendChild(frame);
    setTimeout(function () { frame.remove(); }, 5000);
  };
  function run(a) {
    try {
      // A page already at (or on its way to) the address ignores it, so an action sent again
      // after a loss cannot reload the page under the next one.
      if (a.navigate) {
        if (a.navigate !== location.href && a.navigate !== window.__leaving) {
          window.__leaving = a.navigate;
          location.href = a.navigate;
        }
      }
      else if (a.click) { var e = document.getElementById(a.click); if (e) e.click(); }
      else if (a.command) window.__command(a.command);
      else if (a.call) window[a.call].apply(null, a.args || []);
      else if (a.eval) (0, eval)(a.eval);
    } catch (err) { report('__error', [String(err)]); }
    report('__next', [a]);
  }
  function poll() {
    fetch('/__next?page=' + encodeURIComponent(P.page))
        .then(function (r) { return r.json(); })
        .then(function (a) { if (a && a.action) run(a.action); setTimeout(poll, 100); })
        .catch(function () { setTimeout(poll, 500); });
  }
  document.addEventListener('click', function (ev) {
    var a = ev.target.closest ? ev.target.closest('a, button') : null;
    if (a && a.id) report('click', [a.id, a.getAttribute('href')]);
  }, true);
  window.addEventListener('load', function () {
    (ON_LOAD || []).forEach(function (url, i) {
      setTimeout(function () { window.__command(url); }, 50 * i);
    });
    poll();
  });
})();
