/*
 * probe.js: test-only script, put at the end of a copy of a preview page. It clicks the rows named
 * in the page's hash (comma-separated data-tt-id values), one after the other, and after each click
 * records every row: its ids, its cell texts and whether it is shown. The record is left in the page
 * as JSON inside <pre id="probe-result"> for the browser's DOM dump.
 */
(function () {
    'use strict';

    function rows() {
        return Array.prototype.map.call(document.querySelectorAll('#table tr[data-tt-id]'), function (tr) {
            return {
                id: tr.getAttribute('data-tt-id'),
                parent: tr.getAttribute('data-tt-parent-id'),
                shown: window.getComputedStyle(tr).display !== 'none',
                cells: Array.prototype.map.call(tr.cells, function (td) { return td.textContent; })
            };
        });
    }

    var result = {
        errors: window.probeErrors || [],
        treeTable: typeof window.treeTable,
        // Elements that only a name written into the page unescaped could have made (the links
        // to converted views are the page's own).
        strayElements: document.querySelectorAll('#table td *:not(span):not(a.kvView)').length,
        initial: rows(),
        steps: []
    };
    var clicks = window.location.hash.replace(/^#/, '').split(',').filter(function (id) { return id !== ''; });
    clicks.forEach(function (id) {
        var row = document.querySelector('#table tr[data-tt-id="' + id + '"]');
        if (row)
            row.click();
        result.steps.push({ clicked: id, found: !!row, rows: rows() });
    });

    var pre = document.createElement('pre');
    pre.id = 'probe-result';
    pre.style.display = 'none';
    pre.textContent = JSON.stringify(result);
    document.body.appendChild(pre);
})();
