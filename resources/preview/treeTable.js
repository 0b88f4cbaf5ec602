/*
 * treeTable.js: the expandable tree table of the Korvane preview page.
 *
 * Each row names itself with data-tt-id and, inside a folder, names the folder's row with
 * data-tt-parent-id. The script keeps its functions in the KorvaneTreeTable namespace until the page
 * hands it its global object with KorvaneTreeTable.install(this), which defines treeTable there.
 *
 * treeTable(table) indents every row by its depth, gives folders a toggle and returns the table's
 * tree, whose expandLevel(n) shows the rows down to level n (level 0 is the top): folders above
 * level n open, the others closed. A click on a folder row, or Enter, Space and the arrow keys on a
 * focused one, opens and closes it. Needs jQuery.
 */
(function (global, $) {
    'use strict';

    var INDENT_PX = 18;

    function Node(row) {
        this.row = row;
        this.id = row.getAttribute('data-tt-id');
        this.parentId = row.getAttribute('data-tt-parent-id');
        this.parent = null;
        this.children = [];
        this.depth = 0;
        this.expanded = false;
    }

    Node.prototype.isBranch = function () {
        return this.children.length > 0;
    };

    function TreeTable($table) {
        var self = this;
        var table = $table.get(0);
        this.$table = $table;
        this.nodes = {};
        this.roots = [];

        var columns = 0;
        var rows = $table.find('tr');
        rows.each(function () {
            columns = Math.max(columns, this.cells.length);
        });

        var order = [];
        rows.filter('[data-tt-id]').each(function () {
            var node = new Node(this);
            if (node.id === '' || Object.prototype.hasOwnProperty.call(self.nodes, node.id))
                return;
            self.nodes[node.id] = node;
            order.push(node);
        });

        // A row whose folder is missing, or whose folder chain loops back to it, stays at the top.
        order.forEach(function (node) {
            var parent = node.parentId !== null && Object.prototype.hasOwnProperty.call(self.nodes, node.parentId)
                ? self.nodes[node.parentId] : null;
            for (var up = parent; up !== null; up = up.parent) {
                if (up === node) {
                    parent = null;
                    break;
                }
            }
            node.parent = parent;
            if (parent)
                parent.children.push(node);
            else
                self.roots.push(node);
        });

        this.walk(function (node) {
            node.depth = node.parent ? node.parent.depth + 1 : 0;
            self.decorate(node, columns);
        });

        if (table)
            table.setAttribute('role', 'treegrid');

        $table.on('click.treeTable', 'tr.tt-branch', function () {
            self.toggle(this.getAttribute('data-tt-id'));
        });
        $table.on('keydown.treeTable', 'tr.tt-branch', function (event) {
            var id = this.getAttribute('data-tt-id');
            var key = event.key;
            if (key === 'Enter' || key === ' ') {
                self.toggle(id);
            } else if (key === 'ArrowRight') {
                self.expand(id);
            } else if (key === 'ArrowLeft') {
                self.collapse(id);
            } else {
                return;
            }
            event.preventDefault();
        });

        this.refresh();
    }

    /* Visits every node in page order: each folder before its contents. */
    TreeTable.prototype.walk = function (visit) {
        var stack = this.roots.slice().reverse();
        while (stack.length > 0) {
            var node = stack.pop();
            visit(node);
            for (var i = node.children.length - 1; i >= 0; i--)
                stack.push(node.children[i]);
        }
    };

    TreeTable.prototype.decorate = function (node, columns) {
        var row = node.row;
        var first = row.cells[0];
        // Folder rows have fewer cells than the header; the last one spans the rest of the row.
        if (row.cells.length > 0 && row.cells.length < columns) {
            var last = row.cells[row.cells.length - 1];
            last.colSpan = columns - row.cells.length + 1;
        }
        var folder = node.isBranch() || row.cells.length < columns;
        $(row).addClass(node.isBranch() ? 'tt-branch' : 'tt-leaf').addClass(folder ? 'tt-folder' : 'tt-file');
        row.setAttribute('aria-level', String(node.depth + 1));
        if (!first)
            return;
        var lead = document.createElement('span');
        lead.className = 'tt-lead';
        lead.style.paddingLeft = (node.depth * INDENT_PX) + 'px';
        var toggle = document.createElement('span');
        toggle.className = 'tt-toggle';
        var icon = document.createElement('span');
        icon.className = 'tt-icon';
        lead.appendChild(toggle);
        lead.appendChild(icon);
        first.insertBefore(lead, first.firstChild);
        if (node.isBranch())
            row.tabIndex = 0;
    };

    /* Shows each row whose folders are all open, and stripes the shown rows. */
    TreeTable.prototype.refresh = function () {
        var shown = 0;
        this.walk(function (node) {
            var visible = !node.parent || (node.parent.visible && node.parent.expanded);
            node.visible = visible;
            var $row = $(node.row);
            node.row.style.display = visible ? '' : 'none';
            if (node.isBranch()) {
                $row.toggleClass('tt-expanded', node.expanded).toggleClass('tt-collapsed', !node.expanded);
                node.row.setAttribute('aria-expanded', node.expanded ? 'true' : 'false');
            }
            if (visible)
                $row.toggleClass('tt-odd', shown++ % 2 === 1);
        });
        return this;
    };

    TreeTable.prototype.node = function (id) {
        return Object.prototype.hasOwnProperty.call(this.nodes, id) ? this.nodes[id] : null;
    };

    TreeTable.prototype.setExpanded = function (id, expanded) {
        var node = this.node(id);
        if (node && node.isBranch() && node.expanded !== expanded) {
            node.expanded = expanded;
            this.refresh();
        }
        return this;
    };

    TreeTable.prototype.expand = function (id) {
        return this.setExpanded(id, true);
    };

    TreeTable.prototype.collapse = function (id) {
        return this.setExpanded(id, false);
    };

    TreeTable.prototype.toggle = function (id) {
        var node = this.node(id);
        return node ? this.setExpanded(id, !node.expanded) : this;
    };

    TreeTable.prototype.isExpanded = function (id) {
        var node = this.node(id);
        return !!(node && node.expanded);
    };

    /* Rows down to the level are shown: folders above it open, folders at it and below closed. */
    TreeTable.prototype.expandLevel = function (level) {
        this.walk(function (node) {
            node.expanded = node.depth < level;
        });
        return this.refresh();
    };

    TreeTable.prototype.expandAll = function () {
        this.walk(function (node) {
            node.expanded = true;
        });
        return this.refresh();
    };

    TreeTable.prototype.collapseAll = function () {
        return this.expandLevel(0);
    };

    /* The tree of the table (one per table: a second call returns the first tree). */
    function treeTable(table) {
        var $table = $(table).first();
        var tree = $table.data('korvaneTreeTable');
        if (!tree) {
            tree = new TreeTable($table);
            $table.data('korvaneTreeTable', tree);
        }
        return tree;
    }

    global.KorvaneTreeTable = {
        TreeTable: TreeTable,
        treeTable: treeTable,
        /* Defines treeTable on the page's global object. */
        install: function (scope) {
            scope.treeTable = treeTable;
            return scope;
        }
    };
})(this, jQuery);
