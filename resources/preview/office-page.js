// The Office preview page: fetches the file from the raw route named in the data block
// "office-config" and renders it into #root: Word files with docx-preview (after JSZip),
// spreadsheets with xlsx, one read-only table per sheet and a tab bar when there are several.
// Every failure is shown with a link to download the file.
(function () {
  'use strict';
  var config = JSON.parse(document.getElementById('office-config').textContent);
  var root = document.getElementById('root');
  var VENDOR = '/preview/static/vendor/';

  function showError(message) {
    root.textContent = '';
    var box = document.createElement('div');
    box.className = 'error';
    var text = document.createElement('div');
    text.textContent = message;
    var link = document.createElement('a');
    link.href = config.download_url;
    link.setAttribute('download', '');
    link.textContent = '下载文件';
    box.appendChild(text);
    box.appendChild(link);
    root.appendChild(box);
  }

  function loadScript(file, failure) {
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = VENDOR + file;
      s.onload = resolve;
      s.onerror = function () { reject(new Error(failure)); };
      document.head.appendChild(s);
    });
  }

  function fetchBytes() {
    return fetch(config.raw_url).then(function (res) {
      if (!res.ok) throw new Error('文件加载失败: ' + res.status);
      return res.arrayBuffer();
    });
  }

  function renderDocx(bytes) {
    return loadScript('jszip.min.js', '依赖库加载失败')
      .then(function () { return loadScript('docx-preview.min.js', '文档渲染库加载失败'); })
      .then(function () {
        var lib = window.docxPreview || window.docx;
        if (!lib || typeof lib.renderAsync !== 'function') throw new Error('文档渲染库初始化失败');
        root.textContent = '';
        return lib.renderAsync(bytes, root, null, {
          className: 'docx-wrapper', inWrapper: true, ignoreWidth: false, ignoreHeight: false, breakPages: true
        }).catch(function (e) { throw new Error('渲染失败: ' + (e && e.message ? e.message : e)); });
      });
  }

  function renderSheets(bytes) {
    return loadScript('xlsx.full.min.js', '文档渲染库加载失败').then(function () {
      var workbook = XLSX.read(new Uint8Array(bytes), { type: 'array' });
      var names = workbook.SheetNames;
      root.textContent = '';
      var view = document.createElement('div');
      view.className = 'sheet-view';
      var tabs = document.createElement('div');
      tabs.className = 'sheet-tabs';
      var table = document.createElement('div');
      table.className = 'sheet-table';
      function show(index) {
        var html = XLSX.utils.sheet_to_html(workbook.Sheets[names[index]], { editable: false });
        table.innerHTML = DOMPurify.sanitize(html);
        var buttons = tabs.querySelectorAll('.sheet-tab');
        for (var i = 0; i < buttons.length; i++) buttons[i].classList.toggle('active', i === index);
      }
      if (names.length > 1) {
        names.forEach(function (name, index) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'sheet-tab';
          b.textContent = name;
          b.addEventListener('click', function () { show(index); });
          tabs.appendChild(b);
        });
        view.appendChild(tabs);
      }
      view.appendChild(table);
      root.appendChild(view);
      if (names.length > 0) show(0);
    });
  }

  fetchBytes()
    .then(function (bytes) { return config.ext === '.docx' ? renderDocx(bytes) : renderSheets(bytes); })
    .catch(function (e) { showError(e && e.message ? e.message : String(e)); });
})();
