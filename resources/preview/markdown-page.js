// The Markdown preview page: renders the document of the data block "markdown-source" into
// #content, keeps of the result only what the sanitiser allows, and draws the Mermaid
// diagrams (```mermaid blocks) in the dark theme.
(function () {
  'use strict';
  var source = JSON.parse(document.getElementById('markdown-source').textContent);
  var content = document.getElementById('content');

  mermaid.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    theme: 'dark',
    themeVariables: {
      primaryColor: '#58a6ff',
      primaryTextColor: '#e6edf3',
      primaryBorderColor: '#30363d',
      lineColor: '#8b949e',
      secondaryColor: '#1f2937',
      tertiaryColor: '#161b22',
      background: '#0d1117',
      mainBkg: '#161b22',
      secondBkg: '#1f2937',
      textColor: '#e6edf3',
      fontSize: '16px'
    }
  });

  content.innerHTML = DOMPurify.sanitize(marked.parse(source));

  var blocks = content.querySelectorAll('code.language-mermaid');
  for (var i = 0; i < blocks.length; i++) {
    var code = blocks[i];
    var holder = code.parentElement && code.parentElement.tagName === 'PRE' ? code.parentElement : code;
    var diagram = document.createElement('div');
    diagram.className = 'mermaid';
    diagram.textContent = code.textContent;
    holder.parentNode.replaceChild(diagram, holder);
  }
  mermaid.run({ querySelector: '.mermaid' });
})();
