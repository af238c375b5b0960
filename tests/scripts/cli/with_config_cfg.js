export default {name: "from-config"}
