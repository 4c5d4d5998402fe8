// Placeholder page: shows that the native side answers through the bridge.
(function () {
  const call = (method, args) => window.webkit.messageHandlers.lumi.postMessage({ method, args: args || {} });
  const status = document.getElementById('status');
  window.__lumi = function (name, payload) {
    if (name === 'link') status.textContent = 'Ссылка: ' + payload.url;
  };
  call('device.name')
    .then((name) => {
      document.getElementById('device').textContent = name;
      status.textContent = 'Работает';
      return call('link.pending');
    })
    .then((link) => { if (link) status.textContent = 'Ссылка: ' + link; })
    .catch((error) => { status.textContent = 'Ошибка: ' + error; });
})();
