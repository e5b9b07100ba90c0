/* An XML document (or element) as nested plain objects, for the advertising
 * network's descriptions. Each child element's name maps to the trimmed text
 * of its first text child, else the text of its first CDATA child, else
 * (when it has child elements) the object made from those; a name met again
 * turns its value into a list in document order. Attributes are ignored.
 * Elements nested deeper than XML2JSON_MAX_DEPTH below `node` read as empty:
 * a description is a few levels deep, and the text comes from outside. */

var XML2JSON_MAX_DEPTH = 32;

function xml2json(node, depth) {
    var result = {};
    var lists = {};
    depth = depth || 0;
    if (!node || depth >= XML2JSON_MAX_DEPTH)
        return result;
    for (var child = node.firstChild; child; child = child.nextSibling) {
        // "__proto__" would set the object's prototype instead of a field.
        if (child.nodeType !== 1 || child.nodeName === "__proto__")
            continue;
        var name = child.nodeName;
        var value = xmlElementValue(child, depth + 1);
        if (!Object.prototype.hasOwnProperty.call(result, name)) {
            result[name] = value;
        } else if (lists[name]) {
            result[name].push(value);
        } else {
            result[name] = [result[name], value];
            lists[name] = true;
        }
    }
    return result;
}

function xmlFirstChildOfType(element, type) {
    for (var child = element.firstChild; child; child = child.nextSibling)
        if (child.nodeType === type)
            return child;
    return null;
}

function xmlElementValue(element, depth) {
    var text = xmlFirstChildOfType(element, 3);
    var value = text ? text.nodeValue.replace(/^\s+|\s+$/g, "") : "";
    if (value === "") {
        var cdata = xmlFirstChildOfType(element, 4);
        if (cdata)
            value = cdata.nodeValue;
    }
    if (value === "" && xmlFirstChildOfType(element, 1))
        return xml2json(element, depth);
    return value;
}
