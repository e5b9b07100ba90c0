/* An XML document (or element) as nested plain objects, for the advertising
 * network's descriptions. Each child element's name maps to the trimmed text
 * of its first text child, else the text of its first CDATA child, else
 * (when it has child elements) the object made from those; a name met again
 * turns its value into a list in document order. Attributes are ignored. */

function xml2json(node) {
    var result = {};
    var lists = {};
    if (!node)
        return result;
    for (var child = node.firstChild; child; child = child.nextSibling) {
        if (child.nodeType !== 1)
            continue;
        var name = child.nodeName;
        var value = xmlElementValue(child);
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

function xmlElementValue(element) {
    var text = xmlFirstChildOfType(element, 3);
    var value = text ? text.nodeValue.replace(/^\s+|\s+$/g, "") : "";
    if (value === "") {
        var cdata = xmlFirstChildOfType(element, 4);
        if (cdata)
            value = cdata.nodeValue;
    }
    if (value === "" && xmlFirstChildOfType(element, 1))
        return xml2json(element);
    return value;
}
