Feature: SET, REMOVE and DELETE

  Scenario: SET changes the properties and labels of a node
    Given an empty graph
    When executing query:
      """
      CREATE (n:A {a: 1, b: 2}) SET n.a = 10, n.c = n.a + 1, n:B SET n += {b: null, d: [1, 2]}
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +labels     | 2 |
      | +properties | 3 |

  Scenario: A long run of property items leaves what the items one by one would
    Given an empty graph
    And having executed:
      """
      CREATE (:S {a: 0, b: 1, c: 2})-[:T {w: 1}]->(:S {a: 9})
      """
    When executing query:
      """
      MATCH (n:S {a: 0})-[r:T]->(m:S)
      WITH n, n AS alias, r, m
      SET n.b = null, n.d = 3, n.a = 4, n.e = 5, n.d = null, n.d = 6, n.f = n.a + 1, n.g = 7,
          alias.g = 8, n.h = alias.g, m.x = 1, r.w = 2, r.v = r.w, n.zz = null, m.x = null
      RETURN keys(n) AS keys, properties(n) AS props, properties(alias) AS same,
             properties(m) AS m, properties(r) AS r
      """
    Then the result should be, in any order:
      | keys                               | props                                          | same                                           | m      | r            |
      | ['a', 'c', 'd', 'e', 'f', 'g', 'h'] | {a: 4, c: 2, d: 6, e: 5, f: 5, g: 8, h: 8} | {a: 4, c: 2, d: 6, e: 5, f: 5, g: 8, h: 8} | {a: 9} | {w: 2, v: 2} |
    And the side effects should be:
      | +properties | 8  |
      | -properties | 3  |

  Scenario: SET of a whole map replaces every property
    Given an empty graph
    When executing query:
      """
      CREATE (n {a: 1, b: 2})-[r:T {w: 1}]->(m) SET n = {c: 3, d: null}, r = {v: 2}
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
      | +properties    | 2 |

  Scenario: SET of a map-valued property is refused
    Given an empty graph
    When executing query:
      """
      CREATE (n) SET n.p = {a: 1}
      """
    Then a TypeError should be raised at runtime: InvalidPropertyType
    And no side effects

  Scenario: SET of a whole property set to something else than a map is refused
    Given an empty graph
    When executing query:
      """
      CREATE (n) SET n = 1
      """
    Then a TypeError should be raised at runtime: PropertyMapExpected
    And no side effects

  Scenario: REMOVE takes properties and labels away
    Given an empty graph
    When executing query:
      """
      CREATE (n:A:B {a: 1, b: 2}) REMOVE n.a, n:A, n.missing, n:Missing
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes      | 1 |
      | +labels     | 1 |
      | +properties | 1 |

  Scenario: DELETE of a relationship and its nodes in one clause
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[r:T]->(b) DELETE r, a, b
      """
    Then the result should be empty
    And no side effects

  Scenario: DELETE of a node that still has relationships fails and changes nothing
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[r:T]->(b) DELETE a
      """
    Then a ConstraintValidationFailed should be raised at runtime: DeleteConnectedNode
    And no side effects

  Scenario: A plain DELETE of a node an earlier clause deleted fails and changes nothing
    Given an empty graph
    And having executed:
      """
      CREATE (:A)
      """
    When executing query:
      """
      MATCH (n:A) DELETE n WITH n DELETE n
      """
    Then a EntityNotFound should be raised at runtime: *
    And no side effects

  Scenario: DETACH DELETE and a relationship's DELETE pass over what an earlier clause deleted
    Given an empty graph
    And having executed:
      """
      CREATE (:A)-[:T]->(:B)
      """
    When executing query:
      """
      MATCH (a:A)-[r:T]->(b:B) DETACH DELETE a WITH a, r, b DELETE r DETACH DELETE a, b
      """
    Then the result should be empty
    And the side effects should be:
      | -nodes         | 2 |
      | -relationships | 1 |
      | -labels        | 2 |

  Scenario: DELETE of a value that is no entity deletes nothing
    Given an empty graph
    And parameters are:
      | x | [1] |
    When executing query:
      """
      CREATE (a) DELETE a, $x
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType
    And no side effects

  Scenario: DETACH DELETE removes the node with its relationships
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[:T]->(b), (a)-[:T]->(a), (c)-[:U]->(a) DETACH DELETE a
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes | 2 |
