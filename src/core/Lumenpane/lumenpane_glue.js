// Browser facilities of the Lumenpane module. The C++ side calls
// Module.lumenpaneGlue; answers come back through the functions the module
// exports (lumenpane_fetch_done, lumenpane_timer, lumenpane_event).
mergeInto(LibraryManager.library, {
  lumenpane_glue_install: function () {
    var composing = new WeakSet();
    document.addEventListener('compositionstart', function (e) { composing.add(e.target); }, true);
    document.addEventListener('compositionend', function (e) { composing.delete(e.target); }, true);
    var messageOf = function (e) { return String(e && e.message ? e.message : e); };
    Module['lumenpaneGlue'] = {
      request: function (id, method, path, contentType, body) {
        var init = { method: method, credentials: 'same-origin' };
        if (contentType) init.headers = { 'Content-Type': contentType };
        if (body !== null) init.body = body;
        fetch(path, init).then(function (r) {
          return r.text().then(
            function (text) { Module['lumenpane_fetch_done'](id, r.status, true, text, ''); },
            function (e) { Module['lumenpane_fetch_done'](id, r.status, false, '', messageOf(e)); });
        }, function (e) {
          Module['lumenpane_fetch_done'](id, 0, false, '', messageOf(e));
        });
      },
      after: function (id, ms) {
        setTimeout(function () { Module['lumenpane_timer'](id); }, ms);
      },
      storageGet: function (key) {
        try { return window.localStorage ? window.localStorage.getItem(key) : null; } catch (e) { return null; }
      },
      storageSet: function (key, value) {
        try { if (window.localStorage) window.localStorage.setItem(key, value); } catch (e) { }
      },
      language: function () { return (navigator && navigator.language) || ''; },
      setLocation: function (path) { window.location.href = path; },
      listen: function (element, type, slot) {
        element.addEventListener(type, function (e) { Module['lumenpane_event'](slot, type, e); });
      },
      composing: function (element) { return composing.has(element); }
    };
  }
});
